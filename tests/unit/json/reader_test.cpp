// The strict reader, exercised through records declared here, outside src/json, the way
// other modules declare theirs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace ovik {
namespace {

// Covers each field kind: a required integer and string, an optional string, a defaulted list, and
// a defaulted boolean whose default is true.
struct Sample {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::vector<std::int64_t> counts;
  bool enabled = true;
  bool operator==(const Sample&) const = default;
};

// Holds Sample both as an optional and as list elements, so the same reading rules can be checked
// at depth.
struct Outer {
  std::optional<Sample> inner;
  std::vector<Sample> items;
  bool operator==(const Outer&) const = default;
};

}  // namespace
}  // namespace ovik

// The order of the fields tuple also gives the positions in the array form: id, name, note, counts
// and enabled are elements 0 to 4.
template <>
struct ovik::json::Record<ovik::Sample> {
  static constexpr std::string_view name = "Sample";
  // A required field must be present and not null. An optional field takes null or absence as
  // none. A defaulted field keeps its default when absent but refuses null, as the WhenAbsent
  // cases show.
  static constexpr auto fields = std::tuple{
      required_field("id", &Sample::id),
      required_field("name", &Sample::name),
      optional_field("note", &Sample::note),
      defaulted_field("counts", &Sample::counts),
      defaulted_field("enabled", &Sample::enabled, true),
  };
};

template <>
struct ovik::json::Record<ovik::Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      optional_field("inner", &Outer::inner),
      defaulted_field("items", &Outer::items),
  };
};

namespace ovik {
namespace {

// Builds an expected record with the same defaults Sample declares: no note, no counts, enabled.
Sample sample(std::int64_t id, std::string name, std::optional<std::string> note = std::nullopt,
              std::vector<std::int64_t> counts = {}, bool enabled = true) {
  return Sample{id, std::move(name), std::move(note), std::move(counts), enabled};
}

struct ReadCase {
  const char* what;
  std::string body;
  std::optional<Sample> expected;  // none: the read fails
};

// Lets gtest print a parameter by its description when a case fails, instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.what;
}

class SampleRead : public testing::TestWithParam<ReadCase> {};

// A case with an expected record must read to exactly that record, field by field. A case without
// one must fail with a non-empty message.
TEST_P(SampleRead, AcceptsOrRejects) {
  const ReadCase& c = GetParam();
  auto r = json::read<Sample>(c.body);
  if (c.expected) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *c.expected);
  } else {
    // If the read wrongly succeeds, the message shows the record that was read, written back as
    // compact JSON.
    ASSERT_FALSE(r) << json::to_compact(*r);
    EXPECT_FALSE(r.error().empty());
  }
}

// The smallest body that supplies both required fields; the cases below wrap it or extend it.
const std::string kMin = R"("id":1,"name":"n")";

// Only space, tab, CR and LF may surround the value. A byte-order mark, vertical tab, form feed,
// comment, second value or any other trailing text fails. An empty body, or a string, null, number
// or boolean in place of the record, fails too.
INSTANTIATE_TEST_SUITE_P(
    Document, SampleRead,
    testing::Values(ReadCase{"json white space around", " \t\r\n{" + kMin + "}\r\n\t ",
                             sample(1, "n")},
                    ReadCase{"trailing line feed", "{" + kMin + "}\n", sample(1, "n")},
                    ReadCase{"empty body", "", std::nullopt},
                    ReadCase{"only white space", " \n", std::nullopt},
                    ReadCase{"byte-order mark", "\xEF\xBB\xBF{" + kMin + "}", std::nullopt},
                    ReadCase{"second value", "{" + kMin + "} {}", std::nullopt},
                    ReadCase{"text after the value", "{" + kMin + "}x", std::nullopt},
                    ReadCase{"vertical tab after", "{" + kMin + "}\v", std::nullopt},
                    ReadCase{"form feed before", "\f{" + kMin + "}", std::nullopt},
                    ReadCase{"comment", "{" + kMin + "}/**/", std::nullopt},
                    ReadCase{"trailing comma", "{" + kMin + ",}", std::nullopt},
                    ReadCase{"single quotes", "{'id':1,'name':'n'}", std::nullopt},
                    ReadCase{"unterminated", "{" + kMin, std::nullopt},
                    ReadCase{"a string instead of a record", R"("{}")", std::nullopt},
                    ReadCase{"null instead of a record", "null", std::nullopt},
                    ReadCase{"a number instead of a record", "1", std::nullopt},
                    ReadCase{"true instead of a record", "true", std::nullopt}));

// Keys are compared byte for byte after their escapes are decoded, so an escaped key matches its
// plain form and a capitalised key is merely unknown. Unknown keys are skipped whatever they hold,
// even values the underlying parser refuses. The same values fail under a known key, and malformed
// JSON fails anywhere. A known key given twice fails, even when the first value is null or the
// second is spelled with an escape. Texts must be valid UTF-8 and free of raw control bytes.
INSTANTIATE_TEST_SUITE_P(
    Keys, SampleRead,
    testing::Values(
        ReadCase{"escaped key matches", R"({"\u0069d":1,"na\u006de":"n"})", sample(1, "n")},
        ReadCase{"key in capitals is unknown", R"({"ID":1,"id":2,"name":"n"})", sample(2, "n")},
        ReadCase{"only a capital key", R"({"ID":1,"name":"n"})", std::nullopt},
        ReadCase{
            "unknown keys of every kind",
            "{" + kMin + R"(,"x":{"a":[1,{"b":null}],"c":"}"},"x":[[],{}],"y":1.5e300,"z":null})",
            sample(1, "n")},
        // JSON allows what the parser underneath refuses: exponents of 2^31 or more and
        // escaped surrogates without their partner.
        ReadCase{
            "unknown keys with a huge exponent and lone surrogates",
            "{" + kMin +
                R"(,"x":1e2147483648,"y":["\ud800",{"\udc00z":-0.5E-99999999999}],"\udbff":1})",
            sample(1, "n")},
        ReadCase{
            "texts around a lone surrogate keep their place",
            R"({"x":"\udfff","name":"\u00e9\ud83d\ude00","y":"\ud800\u0041","note":"b","id":2})",
            sample(2, "\xC3\xA9\xF0\x9F\x98\x80", "b")},
        ReadCase{"huge exponent under a known key", R"({"id":1e2147483648,"name":"n"})",
                 std::nullopt},
        ReadCase{"lone surrogate under a known key beside a huge exponent",
                 R"({"id":1,"name":"n","note":"\ud800","x":1e2147483648})", std::nullopt},
        ReadCase{"a key that is only a lone surrogate is no known key",
                 R"({"\u0069d":1,"\ud800name":"n"})", std::nullopt},
        ReadCase{"malformed JSON beside a lone surrogate", "{" + kMin + R"(,"x":"\ud800","y":01})",
                 std::nullopt},
        ReadCase{"malformed number with a huge exponent", "{" + kMin + R"(,"x":--1e2147483648})",
                 std::nullopt},
        ReadCase{"repeated key", R"({"id":1,"name":"n","name":"n"})", std::nullopt},
        ReadCase{"repeated key, first null", R"({"id":1,"name":"n","note":null,"note":"a"})",
                 std::nullopt},
        ReadCase{"repeated key through an escape", R"({"id":1,"name":"n","\u006eame":"m"})",
                 std::nullopt},
        ReadCase{"missing required key", R"({"id":1})", std::nullopt},
        ReadCase{"invalid UTF-8 in an unknown key", "{" + kMin + ",\"k\xC3\":1}", std::nullopt},
        ReadCase{"invalid UTF-8 in a text", "{\"id\":1,\"name\":\"\xFF\"}", std::nullopt},
        ReadCase{"overlong UTF-8 in a text", "{\"id\":1,\"name\":\"\xC0\xAF\"}", std::nullopt},
        ReadCase{"surrogate bytes in a text", "{\"id\":1,\"name\":\"\xED\xA0\x80\"}", std::nullopt},
        ReadCase{"lone surrogate escape", R"({"id":1,"name":"\ud800"})", std::nullopt},
        ReadCase{"surrogate pair escape", R"({"id":1,"name":"\ud83d\ude00"})",
                 sample(1, "\xF0\x9F\x98\x80")},
        ReadCase{"escapes decoded", R"({"id":1,"name":"a\"\\\/\b\f\n\r\t\u0000\u00e9"})",
                 sample(1, std::string("a\"\\/\b\f\n\r\t\0\xC3\xA9", 12))},
        ReadCase{"raw control character in a text", "{\"id\":1,\"name\":\"\x01\"}", std::nullopt}));

// The full int64 range is taken, from -2^63 to 2^63 - 1; one step beyond either end fails. A
// fraction or exponent fails even when the value is integral, and so do minus zero, a leading
// zero, and a quoted number. The same rules hold for list elements. A value of the wrong JSON kind
// fails for every field type.
INSTANTIATE_TEST_SUITE_P(
    Integers, SampleRead,
    testing::Values(
        ReadCase{"zero", R"({"id":0,"name":"n"})", sample(0, "n")},
        ReadCase{"minus one", R"({"id":-1,"name":"n"})", sample(-1, "n")},
        ReadCase{"largest", R"({"id":9223372036854775807,"name":"n"})", sample(INT64_MAX, "n")},
        ReadCase{"smallest", R"({"id":-9223372036854775808,"name":"n"})", sample(INT64_MIN, "n")},
        ReadCase{"2^63", R"({"id":9223372036854775808,"name":"n"})", std::nullopt},
        ReadCase{"-2^63 - 1", R"({"id":-9223372036854775809,"name":"n"})", std::nullopt},
        ReadCase{"2^64", R"({"id":18446744073709551616,"name":"n"})", std::nullopt},
        ReadCase{"fraction", R"({"id":5.0,"name":"n"})", std::nullopt},
        ReadCase{"exponent", R"({"id":1e3,"name":"n"})", std::nullopt},
        ReadCase{"capital exponent", R"({"id":1E3,"name":"n"})", std::nullopt},
        ReadCase{"minus zero", R"({"id":-0,"name":"n"})", std::nullopt},
        ReadCase{"minus zero with fraction", R"({"id":-0.0,"name":"n"})", std::nullopt},
        ReadCase{"leading zero", R"({"id":01,"name":"n"})", std::nullopt},
        ReadCase{"string of a number", R"({"id":"5","name":"n"})", std::nullopt},
        ReadCase{"null", R"({"id":null,"name":"n"})", std::nullopt},
        ReadCase{"boolean", R"({"id":true,"name":"n"})", std::nullopt},
        ReadCase{"list elements", R"({"id":1,"name":"n","counts":[-0]})", std::nullopt},
        ReadCase{"number where a text belongs", R"({"id":1,"name":5})", std::nullopt},
        ReadCase{"0 where a boolean belongs", R"({"id":1,"name":"n","enabled":0})", std::nullopt},
        ReadCase{"text where a list belongs", R"({"id":1,"name":"n","counts":"1"})",
                 std::nullopt}));

// An absent optional field reads as none, and an absent defaulted field takes its default. Null is
// accepted only for the optional field; null for a defaulted or required field fails, and so does
// a value of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    WhenAbsent, SampleRead,
    testing::Values(
        ReadCase{"defaults and none", "{" + kMin + "}", sample(1, "n", std::nullopt, {}, true)},
        ReadCase{"optional null", "{" + kMin + R"(,"note":null})", sample(1, "n")},
        ReadCase{"optional value", "{" + kMin + R"(,"note":""})", sample(1, "n", "")},
        ReadCase{"optional of the wrong type", "{" + kMin + R"(,"note":1})", std::nullopt},
        ReadCase{"defaulted given", "{" + kMin + R"(,"counts":[3,-4],"enabled":false})",
                 sample(1, "n", std::nullopt, {3, -4}, false)},
        ReadCase{"defaulted list null", "{" + kMin + R"(,"counts":null})", std::nullopt},
        ReadCase{"defaulted boolean null", "{" + kMin + R"(,"enabled":null})", std::nullopt},
        ReadCase{"required null", R"({"id":1,"name":null})", std::nullopt}));

// Elements follow field order, and only trailing defaulted fields may be left out. The optional
// note must be written, if only as null: [7,"n"] fails while [7,"n",null] gives sample(7, "n").
// More than five elements fails, and a defaulted element given as null fails.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, SampleRead,
    testing::Values(
        ReadCase{"all five", R"([7,"n","x",[1],false])", sample(7, "n", "x", {1}, false)},
        ReadCase{"defaults left out", R"([7,"n",null])", sample(7, "n")},
        ReadCase{"one default left out", R"([7,"n",null,[2]])", sample(7, "n", std::nullopt, {2})},
        ReadCase{"optional element left out", R"([7,"n"])", std::nullopt},
        ReadCase{"too short", R"([7])", std::nullopt}, ReadCase{"empty", R"([])", std::nullopt},
        ReadCase{"too long", R"([7,"n",null,[],true,1])", std::nullopt},
        ReadCase{"null for a defaulted element", R"([7,"n",null,null])", std::nullopt},
        ReadCase{"wrong type of an element", R"(["7","n",null])", std::nullopt},
        ReadCase{"white space inside", "[ 7 ,\n\"n\" , null ]", sample(7, "n")}));

// Each nested record may use the object form or the array form, independently of the others. One
// bad element, whether null or missing a required key, fails the whole read.
TEST(Reader, NestedRecordsFollowTheSameRules) {
  auto both =
      json::read<Outer>(R"({"inner":[1,"a",null],"items":[{"id":2,"name":"b"},[3,"c",null]]})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->inner, sample(1, "a"));
  EXPECT_EQ(both->items, (std::vector<Sample>{sample(2, "b"), sample(3, "c")}));

  auto none = json::read<Outer>(R"({"inner":null})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->inner);

  EXPECT_FALSE(json::read<Outer>(R"({"items":[{"id":2,"name":"b"},{"id":3}]})"));
  EXPECT_FALSE(json::read<Outer>(R"({"items":[null]})"));
  EXPECT_FALSE(json::read<Outer>(R"({"inner":"x"})"));
}

// Errors name the problem and the path to the failing value, such as items[1] or inner.id. For
// trailing text they give a byte offset: {"inner":{}} ends at byte 12, the space there is skipped,
// and the x stands at byte 13, counting from zero.
TEST(Reader, DescribesWhatFailedAndWhere) {
  struct Case {
    const char* body;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {R"({"items":[{"id":2,"name":"b"},{"id":3}]})", {"name", "items[1]"}},
      {R"({"items":[{"id":2,"name":"b","id":2}]})", {"duplicate", "id", "items[0]"}},
      {R"({"inner":{"id":1.5,"name":"b"}})", {"integer", "inner.id"}},
      {R"({"inner":[1]})", {"Sample", "inner"}},
      {R"({"inner":{}} x)", {"byte 13"}},
  };
  for (const Case& c : cases) {
    auto r = json::read<Outer>(c.body);
    ASSERT_FALSE(r) << c.body;
    for (const std::string& m : c.mentions) {
      EXPECT_NE(r.error().find(m), std::string::npos) << r.error() << " lacks " << m;
    }
  }
}

// Builds depth opening brackets followed by as many closing ones; depth 2 gives [[]].
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// With the object as level one, 127 nested arrays inside it make 128 levels and pass, while 128
// arrays make 129 and fail. A million levels must be refused rather than recursed through.
TEST(Reader, NestingIsLimitedTo128Levels) {
  // The object itself is one level.
  auto deepest = json::read<Sample>("{" + kMin + ",\"x\":" + nested_arrays(127) + "}");
  EXPECT_TRUE(deepest) << deepest.error();
  EXPECT_FALSE(json::read<Sample>("{" + kMin + ",\"x\":" + nested_arrays(128) + "}"));
  // Far too deep for a recursive parser: a failure, not a crash.
  EXPECT_FALSE(json::read<Sample>("{" + kMin + ",\"x\":" + nested_arrays(1'000'000) + "}"));
  // A million unclosed brackets at the top level must also be refused.
  EXPECT_FALSE(json::read<Sample>(std::string(1'000'000, '[')));
}

// The key of the last member is an escape followed by the same escaped text, so skipping an
// unknown key must also cope with long escaped input.
TEST(Reader, LongAndEscapedTextsSurviveBufferBoundaries) {
  // Escapes make the parser decode through its own buffer in parts.
  std::string plain(100'000, 'a');
  std::string escaped;
  std::string expected;
  // Each round adds 9 source bytes and 4 expected bytes, so the note's 180000 bytes of source
  // decode to 80000 bytes.
  for (int i = 0; i < 20'000; ++i) {
    escaped += "\\u00e9x\\n";
    expected += "\xC3\xA9x\n";
  }
  auto r = json::read<Sample>(R"({"id":1,"name":")" + plain + R"(","note":")" + escaped +
                              R"(","\u0078)" + escaped + R"(":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, plain);
  EXPECT_EQ(r->note, expected);
}

}  // namespace
}  // namespace ovik
