/*
 * Works out where the store's files live from environment variables, and reads two small values,
 * the epoch number and a label for the host. Each file path is built on identity_dir, which is
 * built on data_dir, so setting ZOR_HOME moves them all together. The internal lookups return
 * either a path or an error text; find_data_dir hands that text to its caller, while the functions
 * returning a plain path give it to fatal. Nothing is cached, so a later change to the environment
 * changes later results.
 */
#include "zor/store/paths.h"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "fatal.h"
#include "zor/store/fs.h"
#include "zor/store/text.h"

namespace zor::store {
namespace {

// Windows' path join: no separator after an empty base, a base that already ends in one, or a
// bare drive ("C:" joined with "x" is the drive-relative "C:x").
std::string windows_join(std::string base, std::string_view component) {
  const bool bare_drive = base.size() == 2 && base[1] == ':';
  if (!base.empty() && !base.ends_with('\\') && !base.ends_with('/') && !bare_drive) {
    base += '\\';
  }
  // "D:\data" and "zor-core" give "D:\data\zor-core", while "D:\" gives "D:\zor-core" without a
  // second separator.
  base += component;
  return base;
}

using FoundDir = std::expected<std::filesystem::path, std::string>;

FoundDir find_xdg_default_data_dir(const EnvLookup& env) {
  const EnvVar xdg = env("XDG_DATA_HOME");
  if (auto text = xdg.text()) {
    // The XDG rules say a relative value is invalid and must be ignored.
    if (std::filesystem::path base(*text); base.is_absolute()) return base / "zor-core";
  }
  const EnvVar home = env("HOME");
  if (auto text = home.text()) {
    return std::filesystem::path(*text) / ".local" / "share" / "zor-core";
  }
  // Also reached when XDG_DATA_HOME is set but relative or empty. The text describes the state of
  // HOME, the last variable tried.
  return std::unexpected("XDG_DATA_HOME or HOME must be set: " + home.error_form());
}

// Compiled on every platform, since windows_default_data_dir calls it directly. That is why the
// parts are joined as strings: elsewhere the path operator would insert '/' instead of a
// backslash.
FoundDir find_windows_default_data_dir(const EnvLookup& env) {
  const EnvVar local = env("LOCALAPPDATA");
  if (auto text = local.text(); text && !text->empty()) {
    return windows_join(std::string(*text), "zor-core");
  }
  const EnvVar profile = env("USERPROFILE");
  if (auto text = profile.text()) {
    return windows_join(windows_join(windows_join(std::string(*text), "AppData"), "Local"),
                        "zor-core");
  }
  return std::unexpected("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                         profile.error_form());
}

FoundDir find_default_data_dir(const EnvLookup& env) {
#ifdef _WIN32
  return find_windows_default_data_dir(env);
#else
  return find_xdg_default_data_dir(env);
#endif
}

std::filesystem::path found_or_stop(FoundDir found) {
  // The dereference below relies on fatal not returning.
  if (!found) internal::fatal(found.error());
  return std::move(*found);
}

}  // namespace

std::filesystem::path data_dir(const EnvLookup& env) { return found_or_stop(find_data_dir(env)); }

std::expected<std::filesystem::path, std::string> find_data_dir(const EnvLookup& env) {
  const EnvVar home = env("ZOR_HOME");
  // The value is used as it stands, with no "zor-core" added, unlike the defaults. An empty value
  // counts as unset.
  if (auto text = home.text(); text && !text->empty()) return std::filesystem::path(*text);
  return find_default_data_dir(env);
}

std::filesystem::path default_data_dir(const EnvLookup& env) {
  return found_or_stop(find_default_data_dir(env));
}

std::filesystem::path xdg_default_data_dir(const EnvLookup& env) {
  return found_or_stop(find_xdg_default_data_dir(env));
}

std::filesystem::path windows_default_data_dir(const EnvLookup& env) {
  return found_or_stop(find_windows_default_data_dir(env));
}

std::filesystem::path identity_dir(const EnvLookup& env) { return data_dir(env) / "identity"; }

std::filesystem::path epoch_path(const EnvLookup& env) { return identity_dir(env) / "epoch"; }

std::filesystem::path roster_path(const EnvLookup& env) {
  return identity_dir(env) / "roster.json";
}

std::filesystem::path subnet_path(const EnvLookup& env) {
  return identity_dir(env) / "subnet.json";
}

std::filesystem::path peer_addrs_path(const EnvLookup& env) {
  return identity_dir(env) / "peer-addrs.json";
}

std::filesystem::path attachment_path(const EnvLookup& env) {
  return identity_dir(env) / "attachment.json";
}

EpochFile read_epoch(const EnvLookup& env) { return read_epoch_from(epoch_path(env)); }

EpochFile read_epoch_from(const std::filesystem::path& path) {
  EpochFile epoch{.path = path};
  if (auto text = fs_read_to_string(path)) {
    // Text that does not parse becomes 0, so the caller cannot tell it from a stored 0.
    epoch.value = parse_epoch_text(std::move(*text)).value_or(0);
  }
  return epoch;
}

std::optional<std::uint64_t> parse_epoch_text(std::string text) {
  // A view into the parameter, which therefore has to stay alive and unchanged until parsing ends.
  // For example, " +42\n" is trimmed to "+42", loses its sign and gives 42.
  std::string_view digits = trim_unicode_ws(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no sign for an unsigned type, so "-1", "++1" and "+-1" fail below.
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  // Both checks are needed: "12x" parses as 12 without an error but stops before the end. Empty
  // text and 18446744073709551616, one above the largest 64-bit value, are caught by the error
  // code.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::string> host_label(const EnvLookup& env) {
  const EnvVar name = env("COMPUTERNAME");
  std::string label;
  if (name.kind != EnvVar::Kind::kNotPresent) {
    // A COMPUTERNAME that is set but unusable gives no label rather than the host name.
    if (!name.text()) return std::nullopt;
    label = *name.text();
  } else {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The size passed leaves out the last byte of the zeroed buffer, so the name stays terminated
    // even if it is cut short.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    label = buffer;
    if (!is_valid_utf8(label)) return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode_ws(label);
  // A COMPUTERNAME of blanks alone ends here too, without trying the host name.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zor::store
