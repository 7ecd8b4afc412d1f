/*
 * Pins down how JSON values become text and how they are compared. The indented writer is held
 * against literal expected text, while the compact writer and its size measure are held against
 * dump() of the same value, so the three must agree byte for byte. Text that is not valid UTF-8
 * has to surface as an error or a missing size. Equality is checked in both directions for each
 * pair.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zor/store/json.h"

namespace zor::store {
namespace {

// A failed parse is recorded as a test failure, but the test goes on with a default-constructed
// value, so later mismatches may merely follow from this one.
Json parsed(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

TEST(WriteJsonPrettyTest, WritesTheStoreLayout) {
  // The keys are out of alphabetical order, so z staying in front of e shows that the layout
  // follows insertion order. Empty containers stay on one line, nested or not.
  const Json value = parsed(R"({"z": {"b": [1, {}], "a": []}, "e": {}, "n": null, "t": true})");
  EXPECT_EQ(write_json_pretty(value),
            "{\n"
            "  \"z\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"a\": []\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"n\": null,\n"
            "  \"t\": true\n"
            "}");
}

TEST(WriteJsonPrettyTest, EscapesOnlyWhatJsonRequires) {
  const Json value = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xC3\xA9 \xE2\x80\x94");
  EXPECT_EQ(write_json_pretty(value),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / \xC3\xA9 \xE2\x80\x94\"");
}

TEST(WriteJsonPrettyTest, RefusesTextThatIsNotUtf8) {
  const std::string bad = "a\xFF";
  Json in_value = Json::object();
  in_value["k"] = Json::array({"fine", bad});
  Json in_key = Json::object();
  in_key[bad] = 1;
  EXPECT_EQ(write_json_pretty(in_value), std::unexpected(JsonWriteError::kInvalidUtf8));
  EXPECT_EQ(write_json_pretty(in_key), std::unexpected(JsonWriteError::kInvalidUtf8));
  EXPECT_EQ(make_error_code(JsonWriteError::kInvalidUtf8).message(),
            "json text is not valid UTF-8");
}

TEST(CompactJsonTest, WritesWhatDumpWritesAndMeasuresItFirst) {
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  Json repeated_key = Json::object();
  repeated_key["z"] = 1;
  repeated_key["a"] = 2;
  // Assigning z again changes its value but not its place, so the stored order is z with 3, then a
  // with 2.
  repeated_key["z"] = 3;
  const struct {
    const char* name;
    Json value;
  } cases[] = {
      {"address record",
       parsed(R"({"id": "ab", "addrs": [{"Ip": "192.168.1.23:4433"}, {"Relay": "r"}]})")},
      {"escapes", std::string("q\" b\\ \x7f / \xC3\xA9 \xF0\x9F\x98\x80 ") + every_control},
      {"escaped key", Json{{"k\"\n", "v"}}},
      {"empty containers and text", parsed(R"([{}, [], "", {"a": []}])")},
      {"scalars", parsed(R"([null, true, false, 0, -1, 18446744073709551615])")},
      {"signed extremes",
       Json::array({std::numeric_limits<std::int64_t>::min(), std::int64_t{-7}})},
      {"floats", Json::array({1.5, -0.0, 1e300, 0.1, std::nan("")})},
      {"binary", Json::binary({1, 2, 3})},
      {"key order as stored", repeated_key},
      {"nested", parsed(R"({"a": {"b": {"c": [[["deep"]]]}}})")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string dumped = row.value.dump();
    ASSERT_EQ(compact_json_size(row.value), dumped.size());
    // The marker byte shows that the writer appends behind existing content instead of clearing
    // the vector.
    std::vector<std::uint8_t> out{0xee};
    append_compact_json(out, row.value);
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), dumped);
    EXPECT_EQ(out.front(), 0xee);
  }
}

TEST(CompactJsonTest, GivesNoSizeWhereDumpWouldThrow) {
  const std::string bad = "a\xFF";
  Json in_nested_text = Json::object();
  in_nested_text["k"] = Json::array({"fine", Json{{"x", bad}}});
  Json in_key = Json::object();
  in_key["fine"] = 1;
  in_key[bad] = 1;
  // C0 AF is an overlong form of the slash, ED A0 80 encodes the surrogate U+D800, and E2 80 lacks
  // its third byte.
  const struct {
    const char* name;
    Json value;
  } cases[] = {
      {"text", bad},
      {"nested text", in_nested_text},
      {"key", in_key},
      {"overlong", std::string("\xC0\xAF")},
      {"surrogate", std::string("\xED\xA0\x80")},
      {"cut short", std::string("\xE2\x80")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(static_cast<void>(row.value.dump()), Json::exception);
    EXPECT_EQ(compact_json_size(row.value), std::nullopt);
  }
}

TEST(JsonEqualTest, ComparesObjectsAsMapsAndKeepsNumberKindsApart) {
  // Signed -1 and unsigned 18446744073709551615 share the same 64 bits, so a comparison that
  // merely cast one to the other would call them equal. Integer 1 and 1.0 differ, yet 1.0 and 1e0
  // match as floats.
  const struct {
    const char* name;
    Json a;
    Json b;
    bool equal;
  } cases[] = {
      {"key order ignored", parsed(R"({"a": 1, "b": {"x": [1, 2], "y": null}})"),
       parsed(R"({"b": {"y": null, "x": [1, 2]}, "a": 1})"), true},
      {"array order matters", parsed("[1, 2]"), parsed("[2, 1]"), false},
      {"array length", parsed("[1]"), parsed("[1, 1]"), false},
      {"missing key", parsed(R"({"a": 1})"), parsed(R"({"a": 1, "b": 2})"), false},
      {"other key", parsed(R"({"a": 1, "b": 2})"), parsed(R"({"a": 1, "c": 2})"), false},
      {"other value", parsed(R"({"a": 1})"), parsed(R"({"a": 2})"), false},
      {"integer and fraction", parsed("1"), parsed("1.0"), false},
      {"integer and exponent", parsed("100"), parsed("1e2"), false},
      {"floats by value", parsed("1.0"), parsed("1e0"), true},
      {"unsigned and signed of one value", parsed("1"), Json(std::int64_t{1}), true},
      {"negative and unsigned", Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615u}),
       false},
      {"negatives", parsed("-7"), parsed("-7"), true},
      {"text and number", parsed(R"("1")"), parsed("1"), false},
      {"empty object and array", parsed("{}"), parsed("[]"), false},
      {"null and false", parsed("null"), parsed("false"), false},
      {"texts", parsed(R"("a")"), parsed(R"("a")"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_equal(c.a, c.b), c.equal);
    // The reverse call matters for rows such as the missing key, where one object's keys are a
    // subset of the other's.
    EXPECT_EQ(json_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zor::store
