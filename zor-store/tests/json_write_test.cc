#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zor/store/json.h"

namespace zor::store {
namespace {

Json parsed(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

TEST(WriteJsonPrettyTest, WritesTheStoreLayout) {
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

TEST(JsonEqualTest, ComparesObjectsAsMapsAndKeepsNumberKindsApart) {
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
    EXPECT_EQ(json_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zor::store
