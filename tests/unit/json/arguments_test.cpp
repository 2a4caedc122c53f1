/*
 * Checks the JSON argument object: typed reads by key, telling an absent key from a null one,
 * error texts for mismatched types, which texts count as a well-formed object, the last-wins rule
 * for repeated keys, and that parsed arguments keep their strings after their source text is gone.
 * kArgs holds one value for each case the tests need. args() parses it afresh for each test.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/arguments.hpp"

namespace ovik {
namespace {

using Texts = std::vector<std::string>;

// big is 2^63, one past the largest int64. float, exp and minusZero all have integral values but
// are written in forms the integer read refuses.
const char* const kArgs = R"({
  "workspaceId": 12, "enabled": false, "name": "Büro \"A\"", "tags": ["a", ""],
  "projectId": null, "big": 9223372036854775808, "float": 5.0, "exp": 1e3, "minusZero": -0,
  "numText": "5", "boolText": "true", "one": 1, "mixed": ["a", 1], "list": [],
  "extra": {"nested": [1, 2, {"x": null}]}
})";

// Parses kArgs and returns the arguments by value, so each test gets its own copy.
json::Arguments args() {
  auto a = json::Arguments::parse(kArgs);
  EXPECT_TRUE(a) << a.error();
  return *a;
}

TEST(Arguments, ReadsTypedValuesByKey) {
  const auto a = args();
  EXPECT_EQ(a.get<std::int64_t>("workspaceId").value(), 12);
  EXPECT_EQ(a.get<bool>("enabled").value(), false);
  EXPECT_EQ(a.get<std::string>("name").value(), "Büro \"A\"");
  EXPECT_EQ(a.get<Texts>("tags").value(), (Texts{"a", ""}));
  EXPECT_EQ(a.get<Texts>("list").value(), Texts{});
}

TEST(Arguments, TellsAbsentNullAndPresentApart) {
  const auto a = args();
  EXPECT_FALSE(a.contains("nope"));
  EXPECT_FALSE(a.contains("WorkspaceId"));  // keys are case-sensitive
  EXPECT_TRUE(a.contains("projectId"));
  EXPECT_TRUE(a.is_null("projectId"));
  EXPECT_FALSE(a.is_null("workspaceId"));
  EXPECT_FALSE(a.is_null("nope"));

  // get_optional gives an empty optional both for null and for an absent key, and the value when
  // one is present.
  EXPECT_EQ(a.get_optional<std::int64_t>("projectId").value(), std::nullopt);
  EXPECT_EQ(a.get_optional<std::int64_t>("nope").value(), std::nullopt);
  EXPECT_EQ(a.get_optional<std::int64_t>("workspaceId").value(), 12);

  auto missing = a.get<std::int64_t>("nope");
  ASSERT_FALSE(missing);
  // Unlike get_optional, get fails on an absent key, and its error text names the key.
  EXPECT_NE(missing.error().find("nope"), std::string::npos);
}

TEST(Arguments, WrongTypesFailWithTheMismatch) {
  const auto a = args();
  struct Case {
    const char* key;
    // A plain function pointer can hold each lambda below because none of them captures anything.
    Result<void> (*read)(const json::Arguments&, const char*);
    const char* mentions;
  };
  auto as_int = [](const json::Arguments& x, const char* k) -> Result<void> {
    auto r = x.get<std::int64_t>(k);
    if (!r) return fail(r.error());
    return {};
  };
  auto as_bool = [](const json::Arguments& x, const char* k) -> Result<void> {
    auto r = x.get<bool>(k);
    if (!r) return fail(r.error());
    return {};
  };
  auto as_text = [](const json::Arguments& x, const char* k) -> Result<void> {
    auto r = x.get<std::string>(k);
    if (!r) return fail(r.error());
    return {};
  };
  auto as_texts = [](const json::Arguments& x, const char* k) -> Result<void> {
    auto r = x.get<Texts>(k);
    if (!r) return fail(r.error());
    return {};
  };
  auto opt_text = [](const json::Arguments& x, const char* k) -> Result<void> {
    auto r = x.get_optional<std::string>(k);
    if (!r) return fail(r.error());
    return {};
  };
  // Each case gives a word the error must contain. It is either the kind actually found (null,
  // string, integer, array) or the reason a number is not an integer (range, fraction, exponent,
  // minus zero).
  const Case cases[] = {
      {"projectId", as_int, "null"},   {"big", as_int, "range"},
      {"float", as_int, "fraction"},   {"exp", as_int, "exponent"},
      {"minusZero", as_int, "zero"},   {"numText", as_int, "string"},
      {"projectId", as_bool, "null"},  {"boolText", as_bool, "string"},
      {"one", as_bool, "integer"},     {"one", as_text, "integer"},
      {"projectId", as_text, "null"},  {"tags", as_text, "array"},
      {"mixed", as_texts, "integer"},  {"name", as_texts, "string"},
      {"projectId", as_texts, "null"}, {"workspaceId", opt_text, "integer"},
  };
  for (const Case& c : cases) {
    auto r = c.read(a, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << c.key << ": " << r.error();
  }
}

TEST(Arguments, OnlyAWellFormedObjectIsTaken) {
  // Refused: an empty text, a top-level value that is not an object, an unclosed object, a second
  // value after the first, and a trailing comma.
  for (const char* text : {"", "null", "[]", R"("x")", "{", R"({"a":1} {})", R"({"a":1,})"}) {
    EXPECT_FALSE(json::Arguments::parse(text)) << text;
  }
  auto empty = json::Arguments::parse(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->contains("a"));
}

TEST(Arguments, LastOfARepeatedKeyCounts) {
  auto a = json::Arguments::parse(R"({"lang":"de","lang":"en"})");
  ASSERT_TRUE(a);
  // With a repeated key, the value read back is the later one.
  EXPECT_EQ(a->get<std::string>("lang").value(), "en");
}

TEST(Arguments, OutliveTheirTextAndSurviveCopies) {
  std::optional<json::Arguments> kept;
  {
    // Short texts sit inside the string object itself; escapes go through the arena.
    std::string text = R"({"k":"v\n"})";
    auto a = json::Arguments::parse(text);
    ASSERT_TRUE(a);
    json::Arguments copy = *a;
    // The source is overwritten in place and only a moved copy leaves the scope, so the value read
    // afterwards cannot depend on the original text.
    text.assign(text.size(), 'x');
    kept = std::move(copy);
  }
  EXPECT_EQ(kept->get<std::string>("k").value(), "v\n");
}

}  // namespace
}  // namespace ovik
