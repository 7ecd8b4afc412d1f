/*
 * Checks the JSON reader in layers, from the parsing of a whole text to the decoding of single
 * values and of complete records. parse_json_value gives a value that can be printed again, which
 * the tests use to compare contents and key order. read_json_document gives the node that the
 * decode functions and RecordFields work on. Failures are compared by their exact error kind,
 * because each layer reports its own: syntax, depth, wrong type, wrong length, or a missing or
 * repeated key.
 */
#include "zor/store/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "zor/store/json.h"

namespace zor::store {
namespace {

// Depth 2 gives "[[]]", so the argument equals the number of nested levels.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// 127 levels is the deepest nesting accepted; the next test refuses 128.
TEST(ParseJsonValueTest, AcceptsOneValueWithJsonWhitespaceAround) {
  const struct {
    const char* name;
    std::string text;
    std::string compact;
  } cases[] = {
      {"null", "null", "null"},
      {"object between blanks", " {\"a\": [1, true]} ", R"({"a":[1,true]})"},
      {"tab, carriage return, line feed", "\t\r\n\"x\"\r\n\t", R"("x")"},
      {"negative integer", "-5", "-5"},
      {"fraction", "1.5", "1.5"},
      {"largest unsigned", "18446744073709551615", "18446744073709551615"},
      {"unicode escapes", R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"key order kept", R"({"z": 1, "a": 2, "m": 3})", R"({"z":1,"a":2,"m":3})"},
      {"repeated key: first place, last value", R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
      {"127 levels", nested_arrays(127), nested_arrays(127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_json_value(c.text);
    ASSERT_TRUE(value.has_value()) << to_string(value.error());
    // The compact dump drops the blanks but shows key order, resolved escapes and which value of a
    // repeated key was kept.
    EXPECT_EQ(value->dump(), c.compact);
  }
}

// The texts with a NUL need the s suffix: built from a plain literal, the string would end at the
// NUL and hold only a valid "{}". In the last case 127 arrays and one object make 128 levels, so
// both kinds count towards the same depth.
TEST(ParseJsonValueTest, RefusesAnythingButExactlyOneValue) {
  using std::string_literals::operator""s;
  const struct {
    const char* name;
    std::string text;
    JsonReadError error;
  } cases[] = {
      {"empty", "", JsonReadError::kSyntax},
      {"blanks only", " \n ", JsonReadError::kSyntax},
      {"trailing character", "{} x", JsonReadError::kSyntax},
      {"two values", "{}{}", JsonReadError::kSyntax},
      {"form feed is not json whitespace", "{}\f", JsonReadError::kSyntax},
      {"NUL after the value", "{}\0"s, JsonReadError::kSyntax},
      {"NUL then more text", "{}\0 trailing"s, JsonReadError::kSyntax},
      {"byte-order mark", "\xEF\xBB\xBF{}", JsonReadError::kByteOrderMark},
      {"trailing comma", "[1,]", JsonReadError::kSyntax},
      {"single quotes", "{'a': 1}", JsonReadError::kSyntax},
      {"comment", "/* c */ 1", JsonReadError::kSyntax},
      {"NaN", "NaN", JsonReadError::kSyntax},
      {"number out of range", "1e400", JsonReadError::kSyntax},
      {"invalid UTF-8 in a string", "\"\xFF\"", JsonReadError::kSyntax},
      {"overlong UTF-8 in a string", "\"\xC0\xAF\"", JsonReadError::kSyntax},
      {"lone surrogate escape", R"("\ud800")", JsonReadError::kSyntax},
      {"raw control character in a string", "\"a\x01\"", JsonReadError::kSyntax},
      {"128 levels", nested_arrays(128), JsonReadError::kTooDeep},
      {"128 levels, objects", std::string(127, '[') + "{\"a\": 1}" + std::string(127, ']'),
       JsonReadError::kTooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_json_value(c.text);
    ASSERT_FALSE(value.has_value()) << value->dump();
    EXPECT_EQ(value.error(), c.error);
  }
}

TEST(ParseJsonValueTest, KeepsIntegerAndFloatKindsApart) {
  EXPECT_TRUE(parse_json_value("0")->is_number_unsigned());
  EXPECT_TRUE(parse_json_value("-3")->is_number_integer());
  EXPECT_TRUE(parse_json_value("1.0")->is_number_float());
  EXPECT_TRUE(parse_json_value("1e2")->is_number_float());
  // One more than the largest 64-bit unsigned value, so it no longer fits an integer and becomes a
  // float.
  EXPECT_TRUE(parse_json_value("18446744073709551616")->is_number_float());
  // "-0" is the negative zero, never the unsigned 0.
  const auto minus_zero = parse_json_value("-0");
  ASSERT_TRUE(minus_zero.has_value());
  EXPECT_TRUE(minus_zero->is_number_float());
  // The printed sign shows that the zero stayed negative.
  EXPECT_EQ(minus_zero->dump(), "-0.0");
}

// The written form decides, not the numeric value: "1.0" and "1e2" are whole numbers and are still
// refused, and so is "-0".
TEST(JsonDecodeTest, UnsignedIntegersOnlyWithoutSignFractionOrExponent) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e2", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto node = read_json_document(c.text);
    // Parsing has to succeed even for the refused rows, so that the failure surely comes from
    // decode_u64.
    ASSERT_TRUE(node.has_value());
    const auto value = decode_u64(*node);
    // Asks whether a value is expected, not whether it is nonzero; the row for 0 takes this branch
    // too.
    if (c.value) {
      EXPECT_EQ(value, *c.value);
    } else {
      EXPECT_EQ(value, std::unexpected(JsonReadError::kWrongType));
    }
  }
}

// Nothing is converted between kinds: null is neither an empty text nor false, and 0 is not false.
TEST(JsonDecodeTest, TextAndBoolRefuseOtherKinds) {
  EXPECT_EQ(decode_text(*read_json_document(R"("a\"b")")), "a\"b");
  EXPECT_EQ(decode_text(*read_json_document("null")), std::unexpected(JsonReadError::kWrongType));
  EXPECT_EQ(decode_text(*read_json_document("1")), std::unexpected(JsonReadError::kWrongType));
  EXPECT_EQ(decode_bool(*read_json_document("false")), false);
  EXPECT_EQ(decode_bool(*read_json_document("0")), std::unexpected(JsonReadError::kWrongType));
  EXPECT_EQ(decode_bool(*read_json_document("null")), std::unexpected(JsonReadError::kWrongType));
}

// Maps are lenient about a repeated key, so "b" ends as 3. Records are stricter and refuse a
// repeated known field.
TEST(JsonDecodeTest, MapKeepsTheLastValueOfARepeatedKey) {
  const auto node = read_json_document(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(node.has_value());
  const auto map = decode_map(*node, decode_u64);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::map<std::string, std::uint64_t, std::less<>>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(decode_map(*read_json_document("[]"), decode_u64),
            std::unexpected(JsonReadError::kWrongType));
}

TEST(JsonDecodeTest, ArrayFailsOnItsFirstBadElement) {
  EXPECT_EQ(decode_array(*read_json_document(R"(["a", "b"])"), decode_text),
            (std::vector<std::string>{"a", "b"}));
  // The good "a" before the number is not returned; a list decodes completely or not at all.
  EXPECT_EQ(decode_array(*read_json_document(R"(["a", 1])"), decode_text),
            std::unexpected(JsonReadError::kWrongType));
  // An object with numeric keys is not taken for an array.
  EXPECT_EQ(decode_array(*read_json_document(R"({"0": "a"})"), decode_text),
            std::unexpected(JsonReadError::kWrongType));
}

// A record of three fields: a required text, an optional text and a defaulted count.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  // The default is not zero, so a test can tell a field left untouched from one that was
  // overwritten with 0.
  std::uint64_t count = 7;
};

// The positions here must match the indexes used by decode_sample and the order of values in the
// array form.
constexpr std::array<RecordField, 3> kSampleFields{{{"name"}, {"note", true}, {"count", true}}};

// Errors can leave at three points: the parse, the overall shape, and finish() for the fields. The
// results of the single reads are not looked at in between.
JsonRead<Sample> decode_sample(std::string_view text) {
  const auto node = read_json_document(text);
  if (!node) return std::unexpected(node.error());
  auto fields = RecordFields<3>::of(*node, kSampleFields);
  if (!fields) return std::unexpected(fields.error());
  Sample sample;
  fields->read(0, sample.name, decode_text);
  // read_optional turns null into an empty optional, whereas plain read treats null as a wrong
  // type even for a field that may be absent.
  fields->read_optional(1, sample.note, decode_text);
  fields->read(2, sample.count, decode_u64);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return sample;
}

// Unknown keys are skipped, even when repeated. In the array form values may be missing from the
// end only: ["a"] leaves note empty and count at 7, while giving a count means writing something,
// if only null, for note.
TEST(RecordFieldsTest, ReadsObjectAndArrayForms) {
  const struct {
    const char* text;
    std::string name;
    std::optional<std::string> note;
    std::uint64_t count;
  } cases[] = {
      {R"({"name": "a", "note": "n", "count": 1})", "a", "n", 1},
      {R"({"count": 1, "name": "a"})", "a", std::nullopt, 1},
      {R"({"name": "a", "note": null})", "a", std::nullopt, 7},
      {R"({"x": 1, "name": "a", "x": "again"})", "a", std::nullopt, 7},
      {R"(["a", "n", 2])", "a", "n", 2},
      {R"(["a", null])", "a", std::nullopt, 7},
      {R"(["a"])", "a", std::nullopt, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sample = decode_sample(c.text);
    ASSERT_TRUE(sample.has_value()) << to_string(sample.error());
    EXPECT_EQ(sample->name, c.name);
    EXPECT_EQ(sample->note, c.note);
    EXPECT_EQ(sample->count, c.count);
  }
}

// A known key is refused when repeated even if both values agree, as with the two counts of 1. The
// array form takes one to three values here, so both the empty array and the one with four have
// the wrong length.
TEST(RecordFieldsTest, RefusesEveryViolation) {
  const struct {
    const char* text;
    JsonReadError error;
  } cases[] = {
      {R"({"name": "a", "name": "b"})", JsonReadError::kDuplicateKey},
      {R"({"name": "a", "count": 1, "count": 1})", JsonReadError::kDuplicateKey},
      {R"({"note": "n"})", JsonReadError::kMissingKey},
      {R"({"name": null})", JsonReadError::kWrongType},
      {R"({"name": "a", "count": null})", JsonReadError::kWrongType},
      {R"({"name": "a", "count": -1})", JsonReadError::kWrongType},
      {R"([])", JsonReadError::kWrongLength},
      {R"(["a", null, 1, 2])", JsonReadError::kWrongLength},
      {R"([1])", JsonReadError::kWrongType},
      {R"("a")", JsonReadError::kWrongType},
      {R"(null)", JsonReadError::kWrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_sample(c.text), std::unexpected(c.error));
  }
}

// The shortest array reaches up to the last required field. With "c" third that is three values,
// and the flag on "b" helps only in the object form.
TEST(RecordFieldsTest, ArrayFormNeedsEveryFieldBeforeTheLastRequiredOne) {
  // A defaulted field followed by a required one must be written in the array form.
  constexpr std::array<RecordField, 3> fields{{{"a"}, {"b", true}, {"c"}}};
  const auto two = read_json_document(R"(["x", "y"])");
  const auto three = read_json_document(R"(["x", null, "z"])");
  EXPECT_EQ(RecordFields<3>::of(*two, fields).error(), JsonReadError::kWrongLength);
  // No field has been decoded yet, so a null in the place of "b" does not matter at this stage.
  EXPECT_TRUE(RecordFields<3>::of(*three, fields).has_value());
}

}  // namespace
}  // namespace zor::store
