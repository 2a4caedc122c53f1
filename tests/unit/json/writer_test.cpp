/*
 * Checks the JSON writer: string escaping and compact and indented output of records, which write
 * every declared field in order with null for an empty optional. It also covers writing by hand
 * through Writer calls, appending to existing text, and the dynamic Value type, whose object keys
 * come out in byte order. One indented text is read back through the strict reader to show that
 * writer and reader agree.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace ovik {
namespace {

// Shaped like the settings file's record.
struct Settings {
  std::string server_url;
  std::optional<std::string> token;
  std::string lang;
  std::string theme;
  bool operator==(const Settings&) const = default;
};

// Mixes a list of strings, a list of records, an optional record and an int64, so that nesting and
// the int64 extremes can be written.
struct Nested {
  std::vector<std::string> names;
  std::vector<Settings> all;
  std::optional<Settings> one;
  std::int64_t n = 0;
  bool operator==(const Nested&) const = default;
};

}  // namespace
}  // namespace ovik

// token is the only optional field, so it is the only one written as null when empty.
template <>
struct ovik::json::Record<ovik::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      required_field("server_url", &Settings::server_url),
      optional_field("token", &Settings::token),
      required_field("lang", &Settings::lang),
      required_field("theme", &Settings::theme),
  };
};

template <>
struct ovik::json::Record<ovik::Nested> {
  static constexpr std::string_view name = "Nested";
  static constexpr auto fields = std::tuple{
      defaulted_field("names", &Nested::names),
      defaulted_field("all", &Nested::all),
      optional_field("one", &Nested::one),
      required_field("n", &Nested::n),
  };
};

namespace ovik {
namespace {

// Escapes a text on its own; the result includes the surrounding quotes.
std::string escaped(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

TEST(StringEscaper, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x0B\x0E\x1A\x1F", R"("\u0001\u000b\u000e\u001a\u001f")"},
      {" ", R"(" ")"},
      {"/", R"("/")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;

  // Every control character below U+0020 is escaped, and nothing else is.
  for (int c = 0; c < 256; ++c) {
    const std::string q = escaped(std::string(1, static_cast<char>(c)));
    const bool escaped = q.size() > 3;
    EXPECT_EQ(escaped, c < 0x20 || c == '"' || c == '\\') << c;
  }
}

TEST(StringEscaper, LongTextsEscapeEverySpecialByteWhereverItStands) {
  // Long texts are scanned in words; each position of a word must still be caught.
  auto one_by_one = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      const std::string q = escaped(std::string(1, c));
      out += q.substr(1, q.size() - 2);
    }
    return out + "\"";
  };
  std::string specials = "\"\\";
  for (int c = 0; c < 0x20; ++c) specials.push_back(static_cast<char>(c));
  // The second filler starts with multi-byte UTF-8 and DEL, so special bytes also land right after
  // high bytes. Each special byte is tried at every position of the first copy of the filler, and
  // once more at the very end of the text.
  for (const std::string& filler :
       {std::string(21, 'a'), std::string("\xC3\xA9\xE2\x80\xA8\x7F") + "bcdefghijklmnopq"}) {
    for (char special : specials) {
      for (std::size_t at = 0; at < filler.size(); ++at) {
        std::string text = filler;
        text[at] = special;
        text += filler;
        text += special;
        ASSERT_EQ(escaped(text), one_by_one(text)) << int(special) << " at " << at;
      }
    }
  }
}

TEST(Writer, CompactRecordHasEveryKeyInOrderAndNoSpaces) {
  // No spaces appear, keys follow declared field order, and an empty optional is written as null
  // while an empty string is written as "".
  Settings s{"https://a b", std::nullopt, "de", "dark"};
  EXPECT_EQ(json::to_compact(s),
            R"({"server_url":"https://a b","token":null,"lang":"de","theme":"dark"})");
  s.token = "";
  EXPECT_EQ(json::to_compact(s),
            R"({"server_url":"https://a b","token":"","lang":"de","theme":"dark"})");

  // -9223372036854775807 - 1 spells INT64_MIN because 9223372036854775808 does not fit in int64 as
  // a literal.
  Nested n{{}, {}, std::nullopt, -9223372036854775807 - 1};
  EXPECT_EQ(json::to_compact(n), R"({"names":[],"all":[],"one":null,"n":-9223372036854775808})");
  n = Nested{{"a", ""}, {s, s}, s, 9223372036854775807};
  const std::string one = json::to_compact(s);
  EXPECT_EQ(json::to_compact(n), R"({"names":["a",""],"all":[)" + one + "," + one + R"(],"one":)" +
                                     one + R"(,"n":9223372036854775807})");
}

TEST(Writer, IndentedRecordIsTheSettingsFileForm) {
  Settings s{"https://ovik.example", std::nullopt, "de", "dark"};
  EXPECT_EQ(json::to_indented(s),
            "{\n"
            "  \"server_url\": \"https://ovik.example\",\n"
            "  \"token\": null,\n"
            "  \"lang\": \"de\",\n"
            "  \"theme\": \"dark\"\n"
            "}");
  s.token = "a\"b\\c\td\xC3\xA9";
  EXPECT_EQ(json::to_indented(s),
            "{\n"
            "  \"server_url\": \"https://ovik.example\",\n"
            "  \"token\": \"a\\\"b\\\\c\\td\xC3\xA9\",\n"
            "  \"lang\": \"de\",\n"
            "  \"theme\": \"dark\"\n"
            "}");
  // Reading the indented text back must give an equal record, so every escape the writer makes is
  // one the reader decodes.
  auto back = json::read<Settings>(json::to_indented(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// Each level indents by two more spaces. An empty list stays [] on one line, while a non-empty
// list puts each element on its own line.
TEST(Writer, IndentedNestingIndentsEachLevelAndKeepsEmptyContainersShort) {
  Nested n{{"x"}, {}, Settings{"u", "t", "en", "light"}, 3};
  EXPECT_EQ(json::to_indented(n),
            "{\n"
            "  \"names\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"all\": [],\n"
            "  \"one\": {\n"
            "    \"server_url\": \"u\",\n"
            "    \"token\": \"t\",\n"
            "    \"lang\": \"en\",\n"
            "    \"theme\": \"light\"\n"
            "  },\n"
            "  \"n\": 3\n"
            "}");
}

TEST(Writer, WritesByHandInBothStyles) {
  // The same call sequence must give both forms. In the indented form, empty containers stay short
  // and each key is followed by a colon and a space.
  for (const auto style : {json::Style::compact, json::Style::indented}) {
    std::string out;
    json::Writer w(out, style);
    w.begin_array();
    w.value(5);
    w.value(true);
    w.value("a");
    w.null();
    w.begin_object();
    w.end_object();
    w.begin_object();
    w.key("k");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.end_array();
    EXPECT_EQ(out, style == json::Style::compact
                       ? R"([5,true,"a",null,{},{"k":[]}])"
                       : "[\n  5,\n  true,\n  \"a\",\n  null,\n  {},\n  {\n    \"k\": []\n  }\n]");
  }
}

TEST(Writer, AppendsToExistingText) {
  std::string out = "prefix:";
  json::write(out, Settings{"u", std::nullopt, "de", "dark"});
  // rfind with position 0 can only find a prefix, so the result is 0 exactly when the record was
  // appended after the existing text.
  EXPECT_EQ(out.rfind("prefix:{\"server_url\":\"u\"", 0), 0u);
}

// Keys are ordered by bytes, so uppercase letters come before the underscore, which comes before
// lowercase letters. Nested objects are ordered the same way, whatever order their keys were given
// in.
TEST(Value, ObjectsAreWrittenInAscendingByteOrderOfKeys) {
  json::Value body;
  body["tags"] = json::Value::Array{"a", "b"};
  body["project_id"] = 12;
  body["mode"] = "timer";
  body["description"] = "x";
  body["Zeta"] = true;
  body["\xC3\xA9"] = false;  // non-ASCII sorts after every ASCII key
  body["_"] = nullptr;
  body["a"] = json::Value::Object{{"z", 1}, {"b", -1}};
  EXPECT_EQ(json::to_compact(body),
            "{\"Zeta\":true,\"_\":null,\"a\":{\"b\":-1,\"z\":1},\"description\":\"x\","
            "\"mode\":\"timer\",\"project_id\":12,\"tags\":[\"a\",\"b\"],\"\xC3\xA9\":false}");

  // Setting a key again replaces its value.
  body["mode"] = "manual";
  EXPECT_NE(json::to_compact(body).find(R"("mode":"manual")"), std::string::npos);

  // Holds both int64 extremes, zero, a default-constructed Value (written as null) and a string
  // that needs an escape.
  const json::Value extremes = json::Value::Array{std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX},
                                                  0, json::Value(), std::string("q\"")};
  EXPECT_EQ(json::to_compact(extremes),
            R"([-9223372036854775808,9223372036854775807,0,null,"q\""])");
  // An empty object is written as {} with nothing inside.
  EXPECT_EQ(json::to_compact(json::Value(json::Value::Object{})), "{}");
}

}  // namespace
}  // namespace ovik
