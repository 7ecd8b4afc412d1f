// Where the node keeps its files: the data directory, the identity folder and its files, the
// epoch file and the host label.
//
//   const std::filesystem::path roster = zor::store::roster_path();
//   const std::uint64_t epoch = zor::store::read_epoch().value;
//
// Every call reads the environment afresh (nothing is cached) and creates no directory; any
// thread may call them. `env` exists for tests; the program uses the process environment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zor/store/env.h"

namespace zor::store {

// `ZOR_HOME` when set, valid UTF-8 and not empty, unchanged (a relative value stays relative);
// otherwise default_data_dir. Does not return when no rule gives a directory: the program stops
// with a message on standard error.
std::filesystem::path data_dir(const EnvLookup& env = process_env());

// data_dir for a program that checks before it starts work: the directory, or the message
// data_dir would stop the program with.
std::expected<std::filesystem::path, std::string> find_data_dir(
    const EnvLookup& env = process_env());

// The directory without `ZOR_HOME`: the Windows rule on Windows, the XDG rule elsewhere.
std::filesystem::path default_data_dir(const EnvLookup& env = process_env());

// `$XDG_DATA_HOME/zor-core` when that variable is an absolute path; else
// `$HOME/.local/share/zor-core` (an empty HOME gives a relative path); else the program stops
// with "XDG_DATA_HOME or HOME must be set: NotPresent" (or NotUnicode with HOME's raw value).
std::filesystem::path xdg_default_data_dir(const EnvLookup& env);

// `LOCALAPPDATA\zor-core` when set and not empty; else `USERPROFILE\AppData\Local\zor-core`
// (an empty USERPROFILE gives a relative path); else the program stops with
// "LOCALAPPDATA or USERPROFILE must be set on Windows: " and USERPROFILE's error form.
// Joins with a backslash whatever the host system.
std::filesystem::path windows_default_data_dir(const EnvLookup& env);

std::filesystem::path identity_dir(const EnvLookup& env = process_env());
std::filesystem::path epoch_path(const EnvLookup& env = process_env());
std::filesystem::path roster_path(const EnvLookup& env = process_env());
std::filesystem::path subnet_path(const EnvLookup& env = process_env());
std::filesystem::path peer_addrs_path(const EnvLookup& env = process_env());
std::filesystem::path attachment_path(const EnvLookup& env = process_env());

// The epoch file holds one unsigned 64-bit decimal number, written by nothing in the system.
struct EpochFile {
  std::filesystem::path path;
  // 0 when the file is missing, unreadable, not UTF-8 or not a valid number.
  std::uint64_t value = 0;
};

EpochFile read_epoch(const EnvLookup& env = process_env());
EpochFile read_epoch_from(const std::filesystem::path& path);

// Unicode white space around the number is ignored; one leading '+' and leading zeros are
// allowed; anything else (a sign '-', a byte-order mark, a second number, a value above
// 2^64 - 1) gives nothing.
std::optional<std::uint64_t> parse_epoch_text(std::string text);

// `COMPUTERNAME` when set, else the system host name; trimmed of Unicode white space. Nothing
// when the value is not valid UTF-8 or blank.
std::optional<std::string> host_label(const EnvLookup& env = process_env());

}  // namespace zor::store
