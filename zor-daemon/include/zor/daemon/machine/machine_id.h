// The machine identifier: 64 lowercase hex characters that stay the same when the node's key
// changes on the same machine, so that peers can recognise a machine that comes back under a new
// key. It is the SHA-256 of "zor-machine-id:" and a raw machine value: the system's machine GUID
// ("/etc/machine-id", then "/var/lib/dbus/machine-id") when one reads, else a random token kept
// in the identity folder's "machine-id" file, created on first need.
//
//   std::string machine_id = zor::daemon::local_machine_id().value_or("");
//
// Worked out afresh on every call, nothing cached, no locks; any thread may call these. Two
// first calls at once may each create a token: the file keeps the last one written.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor::daemon {

inline constexpr std::string_view kMachineIdPrefix = "zor-machine-id:";

// A GUID value of more characters than this is not used (the limit of the Windows registry read
// that the rule comes from).
inline constexpr std::size_t kMachineGuidMaxChars = 127;

// Where the raw machine value comes from; tests point these at their own files.
struct MachineIdSources {
  std::vector<std::filesystem::path> guid_files;  // tried in order
  std::filesystem::path token_file;

  // The system's machine-id files and the identity folder's "machine-id".
  static MachineIdSources system();
};

// derive_machine_id of the GUID, else of the token; nothing when there is no GUID and the token
// file cannot be written.
std::optional<std::string> local_machine_id(
    const MachineIdSources& sources = MachineIdSources::system());

// The first of the files that holds a usable GUID value (machine_guid_value).
std::optional<std::string> machine_guid(std::span<const std::filesystem::path> files);

// A GUID file's text trimmed of Unicode white space; nothing when the text has more than
// kMachineGuidMaxChars characters (white space and line end included) or is blank.
std::optional<std::string> machine_guid_value(std::string_view raw);

// The token file's text, trimmed, when it reads as UTF-8 and is not blank; otherwise a new token
// (the hex of a fresh node public key, no line end) written atomically as the whole file, its
// folder created first. Nothing when that write fails. A readable non-blank file is never
// changed.
std::optional<std::string> load_or_create_machine_id(const std::filesystem::path& token_file);

// sha256_hex of kMachineIdPrefix followed by the value trimmed of Unicode white space.
std::string derive_machine_id(std::string_view value);

// The SHA-256 digest of the bytes as 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace zor::daemon
