#include "zor/daemon/machine/machine_id.h"

#include <algorithm>

#include "zor/proto/crypto.h"
#include "zor/proto/hex.h"
#include "zor/proto/identity.h"
#include "zor/store/fs.h"
#include "zor/store/paths.h"
#include "zor/store/text.h"

namespace zor::daemon {
namespace {

// systemd's file, then the D-Bus copy that older systems keep.
constexpr const char* kSystemGuidFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The files hold a line of at most 127 characters (4 bytes each at most); anything much longer
// is not one of them.
constexpr std::size_t kMaxMachineIdFileBytes = 4096;

// Characters of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

MachineIdSources MachineIdSources::system() {
  return MachineIdSources{
      .guid_files = {std::begin(kSystemGuidFiles), std::end(kSystemGuidFiles)},
      .token_file = store::identity_dir() / "machine-id",
  };
}

std::optional<std::string> local_machine_id(const MachineIdSources& sources) {
  std::optional<std::string> value = machine_guid(sources.guid_files);
  if (!value) value = load_or_create_machine_id(sources.token_file);
  if (!value) return std::nullopt;
  return derive_machine_id(*value);
}

std::optional<std::string> machine_guid(std::span<const std::filesystem::path> files) {
  for (const std::filesystem::path& file : files) {
    const auto text = store::fs_read_to_string(file, kMaxMachineIdFileBytes);
    if (!text) continue;
    if (auto value = machine_guid_value(*text)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> machine_guid_value(std::string_view raw) {
  if (utf8_length(raw) > kMachineGuidMaxChars) return std::nullopt;
  const std::string_view trimmed = store::trim_unicode_ws(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> load_or_create_machine_id(const std::filesystem::path& token_file) {
  if (const auto text = store::fs_read_to_string(token_file, kMaxMachineIdFileBytes)) {
    const std::string_view trimmed = store::trim_unicode_ws(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // The key only supplies randomness in the identifier's form; its secret is wiped when the
  // temporary goes.
  std::string token = proto::NodeKey::generate().public_key().to_hex();
  // A folder that cannot be made shows as the failed write below.
  (void)store::ensure_dir(token_file.parent_path());
  if (!store::atomic_write(token_file, token)) return std::nullopt;
  return token;
}

std::string derive_machine_id(std::string_view value) {
  std::string message(kMachineIdPrefix);
  message += store::trim_unicode_ws(value);
  return sha256_hex(message);
}

std::string sha256_hex(std::string_view bytes) {
  return proto::to_hex(proto::sha256(proto::as_bytes(bytes)));
}

}  // namespace zor::daemon
