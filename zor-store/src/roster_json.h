// The JSON form of "roster.json".
//
// Written: {"members": [...], "tombstones": [...]}, each member's keys in declaration order
// with "address" left out when absent, in the pretty layout of write_json_pretty.
// Read: the store as an object (both keys optional) or an array of up to two elements; a
// member as an object ("address" absent or null: none) or an array of exactly seven values; a
// tombstone as an object or an array of exactly three texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zor/store/json.h"
#include "zor/store/roster_store.h"

namespace zor::store {

std::expected<std::string, JsonWriteError> roster_to_json_text(const RosterStore& store);

std::expected<RosterStore, JsonReadError> roster_from_json_text(std::string_view text);

}  // namespace zor::store
