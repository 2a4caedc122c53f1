/*
 * Tests read_desktop_state and the other readers and writers declared in records.hpp against JSON
 * text built from small fixture records. user() through signal() each build one valid record,
 * state() nests them into a valid whole state, and text() turns an Object into compact JSON.
 * state_with swaps one changed record into that state. with_raw splices in raw text that a Value
 * cannot hold, such as duplicate keys, bad numbers or lone surrogates. The tests cover which keys
 * may be absent or null, the defaults they take, integer limits, duplicate and unknown keys,
 * positional array forms, surrounding white space, and the key order that writing produces.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/model/records.hpp"

namespace ovik {
namespace {

using json::Value;
using Object = Value::Object;
using Array = Value::Array;

// Each fixture is one valid record. The tests change a single key at a time from this known-good
// baseline.
Object user() {
  return Object{
      {"id", 3}, {"name", "Ada"}, {"email", "ada@example.org"}, {"timezone", "Europe/Berlin"}};
}
// The id parameter lets state() hold two workspaces with different ids (1 and 2), which
// ReadsAWholeState checks through workspaces[1].id.
Object workspace(std::int64_t id = 1) {
  return Object{{"id", id}, {"name", "Büro"}};
}
Object client() {
  return Object{{"id", 4}, {"name", "ACME"}, {"color", "#fff"}};
}
// color is null here so that reading gives std::nullopt, while client_id 4 gives a present
// optional.
Object project() {
  return Object{{"id", 5},        {"name", "P"},           {"code", "P1"},       {"color", nullptr},
                {"client_id", 4}, {"client_name", "ACME"}, {"is_billable", true}};
}
// ended_at is null and can_edit is false, so a read that falls back to the default (can_edit true)
// is told apart from one that kept the value.
Object entry() {
  return Object{{"id", 6},
                {"project_id", 5},
                {"project_name", "P"},
                {"project_color", "#000"},
                {"client_name", "ACME"},
                {"description", "work"},
                {"started_at", "2026-12-13T08:00:00Z"},
                {"ended_at", nullptr},
                {"is_running", true},
                {"duration_seconds", 60},
                {"tags", Array{"a"}},
                {"can_edit", false}};
}
// started_at and ended_at are "a" and "b": a whole state with them reads successfully, so these
// keys are read as plain text here.
Object signal() {
  return Object{{"signal_id", 7},
                {"source", "calendar"},
                {"source_label", "Kalender"},
                {"title", "Meeting"},
                {"description", nullptr},
                {"started_at", "a"},
                {"ended_at", "b"},
                {"duration_seconds", 1800},
                {"suggested_project_id", 5},
                {"suggested_project_name", "P"}};
}
// The same entry() serves as running and as the only item of today_entries, and workspaces holds
// ids 1 and 2.
Object state() {
  return Object{{"server_time", "2026-12-13T09:00:00Z"},
                {"user", user()},
                {"workspace", workspace()},
                {"workspaces", Array{workspace(), workspace(2)}},
                {"can_create_projects", true},
                {"clients", Array{client()}},
                {"running", entry()},
                {"today_total_seconds", 3600},
                {"today_entries", Array{entry()}},
                {"pending_signals", Array{signal()}},
                {"projects", Array{project()}}};
}

std::string text(const Object& o) {
  return json::to_compact(Value(o));
}

// Replaces the JSON text of a "@" placeholder string by raw text.
std::string with_raw(const Object& o, const std::string& raw) {
  std::string body = text(o);
  const auto at = body.find("\"@\"");
  EXPECT_NE(at, std::string::npos);
  // 3 is the length of "@" including both quotes, so the whole JSON string is replaced and the raw
  // text stands unquoted.
  return body.replace(at, 3, raw);
}

TEST(DesktopState, ReadsAWholeState) {
  auto s = read_desktop_state(text(state()));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->user.timezone, "Europe/Berlin");
  EXPECT_EQ(s->workspaces.size(), 2u);
  EXPECT_EQ(s->workspaces[1].id, 2);
  ASSERT_TRUE(s->running);
  EXPECT_EQ(s->running->tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(s->running->can_edit);
  EXPECT_EQ(s->running->ended_at, std::nullopt);
  EXPECT_EQ(s->projects.at(0).code, "P1");
  EXPECT_EQ(s->projects.at(0).color, std::nullopt);
  EXPECT_EQ(s->projects.at(0).client_id, 4);
  EXPECT_EQ(s->pending_signals.at(0).suggested_project_name, "P");
  EXPECT_EQ(s->clients.at(0).color, "#fff");
  EXPECT_EQ(s->today_total_seconds, 3600);
}

// What each key of each record does when it is left out or null.
struct KeyRule {
  // Record name as state_with understands it: "state" for top-level keys, otherwise one of the six
  // fixtures.
  const char* record;
  const char* key;
  // Whether read_desktop_state must succeed with the key erased; may_be_null is the same for the
  // key set to null.
  bool may_be_absent;
  bool may_be_null;
};

// GoogleTest uses this overload to print a parameter in failure output, so a failing case reads
// as, for example, entry.tags.
void PrintTo(const KeyRule& k, std::ostream* os) {
  *os << k.record << "." << k.key;
}

class WhenAbsent : public testing::TestWithParam<KeyRule> {};

// Places a changed record into an otherwise valid state.
Object state_with(const std::string& record, const std::function<void(Object&)>& change) {
  // A record other than "state" becomes the only item of its list. For "workspace" that is the
  // workspaces list, not the top-level workspace key. An unknown name leaves the state unchanged.
  Object s = state();
  Object part;
  if (record == "state") {
    change(s);
    return s;
  }
  if (record == "user") part = user();
  if (record == "workspace") part = workspace();
  if (record == "client") part = client();
  if (record == "project") part = project();
  if (record == "entry") part = entry();
  if (record == "signal") part = signal();
  change(part);
  if (record == "user") s["user"] = part;
  if (record == "workspace") s["workspaces"] = Array{part};
  if (record == "client") s["clients"] = Array{part};
  if (record == "project") s["projects"] = Array{part};
  if (record == "entry") s["today_entries"] = Array{part};
  if (record == "signal") s["pending_signals"] = Array{part};
  return s;
}

TEST_P(WhenAbsent, FollowsTheKeysRule) {
  const KeyRule& k = GetParam();
  // The erase must remove exactly one key. Otherwise the case would test a key the fixture never
  // had and pass vacuously.
  const auto absent = read_desktop_state(
      text(state_with(k.record, [&](Object& o) { ASSERT_EQ(o.erase(k.key), 1u); })));
  EXPECT_EQ(static_cast<bool>(absent), k.may_be_absent) << (absent ? "" : absent.error());
  // The second read starts from a fresh state, so the null case does not inherit the erased key.
  const auto null =
      read_desktop_state(text(state_with(k.record, [&](Object& o) { o[k.key] = nullptr; })));
  EXPECT_EQ(static_cast<bool>(null), k.may_be_null) << (null ? "" : null.error());
}

// One row per key of every record. Rows with true,false (the lists, can_create_projects, tags,
// can_edit) mark keys whose absence takes a default but whose explicit null is refused. running is
// the only top-level key that may be both absent and null.
INSTANTIATE_TEST_SUITE_P(
    Records, WhenAbsent,
    testing::Values(
        KeyRule{"state", "server_time", false, false}, KeyRule{"state", "user", false, false},
        KeyRule{"state", "workspace", false, false}, KeyRule{"state", "workspaces", true, false},
        KeyRule{"state", "can_create_projects", true, false},
        KeyRule{"state", "clients", true, false}, KeyRule{"state", "running", true, true},
        KeyRule{"state", "today_total_seconds", false, false},
        KeyRule{"state", "today_entries", true, false},
        KeyRule{"state", "pending_signals", true, false}, KeyRule{"state", "projects", true, false},
        KeyRule{"user", "id", false, false}, KeyRule{"user", "name", false, false},
        KeyRule{"user", "email", false, false}, KeyRule{"user", "timezone", false, false},
        KeyRule{"workspace", "id", false, false}, KeyRule{"workspace", "name", false, false},
        KeyRule{"client", "id", false, false}, KeyRule{"client", "name", false, false},
        KeyRule{"client", "color", true, true}, KeyRule{"project", "id", false, false},
        KeyRule{"project", "name", false, false}, KeyRule{"project", "code", true, true},
        KeyRule{"project", "color", true, true}, KeyRule{"project", "client_id", true, true},
        KeyRule{"project", "client_name", false, false},
        KeyRule{"project", "is_billable", false, false}, KeyRule{"entry", "id", false, false},
        KeyRule{"entry", "project_id", false, false},
        KeyRule{"entry", "project_name", false, false},
        KeyRule{"entry", "project_color", true, true},
        KeyRule{"entry", "client_name", false, false}, KeyRule{"entry", "description", true, true},
        KeyRule{"entry", "started_at", false, false}, KeyRule{"entry", "ended_at", true, true},
        KeyRule{"entry", "is_running", false, false},
        KeyRule{"entry", "duration_seconds", false, false}, KeyRule{"entry", "tags", true, false},
        KeyRule{"entry", "can_edit", true, false}, KeyRule{"signal", "signal_id", false, false},
        KeyRule{"signal", "source", false, false}, KeyRule{"signal", "source_label", false, false},
        KeyRule{"signal", "title", false, false}, KeyRule{"signal", "description", true, true},
        KeyRule{"signal", "started_at", false, false}, KeyRule{"signal", "ended_at", false, false},
        KeyRule{"signal", "duration_seconds", false, false},
        KeyRule{"signal", "suggested_project_id", true, true},
        KeyRule{"signal", "suggested_project_name", true, true}));

TEST(DesktopState, AbsentKeysTakeTheirDefaults) {
  // Erases exactly the top-level keys that the table allows to be absent. Everything else stays,
  // so the read must succeed.
  Object s = state();
  for (const char* k : {"workspaces", "can_create_projects", "clients", "running", "today_entries",
                        "pending_signals", "projects"}) {
    s.erase(k);
  }
  auto r = read_desktop_state(text(s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->workspaces.empty());
  EXPECT_FALSE(r->can_create_projects);
  EXPECT_TRUE(r->clients.empty());
  EXPECT_FALSE(r->running);
  EXPECT_TRUE(r->today_entries.empty());
  EXPECT_TRUE(r->pending_signals.empty());
  EXPECT_TRUE(r->projects.empty());
  // Written back, the state has every key, none as null.
  const std::string written = json::to_compact(*r);
  EXPECT_NE(
      written.find(R"("workspaces":[],"can_create_projects":false,"clients":[],"running":null,)"),
      std::string::npos)
      << written;

  // Of the entry keys that may be absent, ended_at defaults to none, tags to empty and can_edit to
  // true, which is the opposite of the false the fixture sets.
  Object e = entry();
  e.erase("can_edit");
  e.erase("tags");
  e.erase("ended_at");
  // The lambda replaces the whole entry object rather than editing it, because e was prepared
  // outside.
  auto with_entry = read_desktop_state(text(state_with("entry", [&](Object& o) { o = e; })));
  ASSERT_TRUE(with_entry) << with_entry.error();
  EXPECT_TRUE(with_entry->today_entries.at(0).can_edit);
  EXPECT_TRUE(with_entry->today_entries.at(0).tags.empty());
  EXPECT_FALSE(with_entry->today_entries.at(0).ended_at);
}

TEST(DesktopState, IdentifiersAreSigned64BitIntegerLiteralsOnly) {
  struct Case {
    const char* raw;
    std::optional<std::int64_t> id;
  };
  // Only plain integer literals in the signed 64-bit range are accepted. A fraction, a string,
  // 2^63, an exponent, negative zero and null are refused, while both int64 limits pass.
  const Case cases[] = {
      {"7.0", std::nullopt},
      {"\"7\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e3", std::nullopt},
      {"-0", std::nullopt},
      {"null", std::nullopt},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    // The id becomes the placeholder, and with_raw puts each raw literal there unquoted.
    Object s = state_with("project", [](Object& o) { o["id"] = "@"; });
    auto r = read_desktop_state(with_raw(s, c.raw));
    // The case's optional doubles as the expected outcome: nullopt means the read must fail.
    ASSERT_EQ(static_cast<bool>(r), c.id.has_value()) << c.raw;
    if (r) {
      EXPECT_EQ(r->projects.at(0).id, *c.id) << c.raw;
    }
  }
}

TEST(DesktopState, UnknownKeysAreSkippedAndKnownOnesMayNotRepeat) {
  Object s = state();
  // An unknown key is skipped with its whole value, even when it nests objects, arrays and a key
  // named like a known one. Key matching is case-sensitive, so Server_Time is unknown too.
  s["extra"] = Object{{"deep", Array{Object{{"user", nullptr}}, Array{}}}};
  s["Server_Time"] = 1;
  auto r = read_desktop_state(text(s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, read_desktop_state(text(state())).value());

  // The raw text repeats the known key "name" after its own value, so the object holds it twice,
  // and the read must fail.
  s = state_with("project", [](Object& o) { o["name"] = "@"; });
  EXPECT_FALSE(read_desktop_state(with_raw(s, R"("P","name":"P")")));
  s = state_with("entry", [](Object& o) { o["description"] = "@"; });
  // Repeating a key whose value may be null is refused as well, even when both values are null.
  EXPECT_FALSE(read_desktop_state(with_raw(s, R"(null,"description":null)")));
  s = state();
  s["extra"] = "@";
  // The placeholder was the value of the unknown key "extra", so "extra" now occurs three times.
  // Duplicates of unknown keys are accepted.
  EXPECT_TRUE(read_desktop_state(with_raw(s, R"(1,"extra":[2],"extra":{})")));
}

TEST(DesktopState, UnknownKeysSkipValuesThatOnlyJsonItselfAllows) {
  // Well-formed JSON that the parser underneath refuses: an exponent of 2^31 or more and
  // an escaped surrogate without its partner.
  const std::string kValues[] = {"1e2147483648", R"("\ud800")"};
  // The state without the extra key serves as the expected result for every spliced value.
  const DesktopState plain = read_desktop_state(text(state())).value();
  for (const std::string& value : kValues) {
    SCOPED_TRACE(value);
    // "x" is unknown in an entry, so its odd value must be skipped rather than parsed into a
    // Value.
    Object s = state_with("entry", [](Object& o) { o["x"] = "@"; });
    auto r = read_desktop_state(with_raw(s, value));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, plain);
    // Under a known key it is still no integer and no text.
    s = state_with("entry", [](Object& o) { o["duration_seconds"] = "@"; });
    EXPECT_FALSE(read_desktop_state(with_raw(s, value)));
    s = state_with("entry", [](Object& o) { o["description"] = "@"; });
    EXPECT_FALSE(read_desktop_state(with_raw(s, value)));
  }
}

TEST(DesktopState, EmptyTextsAreTexts) {
  // client_name may be neither absent nor null, yet the empty string satisfies it.
  auto r = read_desktop_state(text(state_with("entry", [](Object& o) { o["client_name"] = ""; })));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->today_entries.at(0).client_name, "");
}

TEST(DesktopState, RecordsMayComeAsArrays) {
  struct Case {
    const char* record;
    Value array;
    bool ok;
  };
  // Each record may be an array of its values in key order with the exact count. Only entry also
  // takes 10, 11 or 12 items, leaving tags and can_edit optional at the end. Every other shorter
  // or longer array is refused.
  const Case cases[] = {
      {"workspace", Array{9, "W"}, true},
      {"workspace", Array{9}, false},
      {"workspace", Array{9, "W", "x"}, false},
      {"user", Array{1, "n", "e", "tz"}, true},
      {"user", Array{1, "n", "e"}, false},
      {"client", Array{1, "n", nullptr}, true},
      {"client", Array{1, "n"}, false},
      {"project", Array{1, "n", nullptr, nullptr, nullptr, "c", false}, true},
      {"project", Array{1, "n", nullptr, nullptr, nullptr, "c"}, false},
      {"entry", Array{1, 2, "p", nullptr, "c", nullptr, "s", nullptr, false, 5}, true},
      {"entry", Array{1, 2, "p", nullptr, "c", nullptr, "s", nullptr, false, 5, Array{"t"}}, true},
      {"entry", Array{1, 2, "p", nullptr, "c", nullptr, "s", nullptr, false, 5, Array{}, false},
       true},
      {"entry", Array{1, 2, "p", nullptr, "c", nullptr, "s", nullptr, false}, false},
      {"entry", Array{1, 2, "p", nullptr, "c", nullptr, "s", nullptr, false, 5, Array{}, true, 1},
       false},
      {"signal", Array{1, "s", "l", "t", nullptr, "a", "b", 5, nullptr, nullptr}, true},
      {"signal", Array{1, "s", "l", "t", nullptr, "a", "b", 5, nullptr}, false},
  };
  for (const Case& c : cases) {
    // The array stands where the record was.
    const std::string record = c.record;
    Object s = state();
    if (record == "user") {
      s["user"] = c.array;
    } else {
      // Every record name other than user and the four listed falls through to pending_signals.
      // Only "signal" reaches it.
      const char* list = record == "workspace" ? "workspaces"
                         : record == "client"  ? "clients"
                         : record == "project" ? "projects"
                         : record == "entry"   ? "today_entries"
                                               : "pending_signals";
      s[list] = Array{c.array};
    }
    auto r = read_desktop_state(text(s));
    EXPECT_EQ(static_cast<bool>(r), c.ok)
        << c.record << " " << json::to_compact(c.array) << (r ? "" : ": " + r.error());
    // For the 10-item entry, the two absent trailing fields must take the same defaults as absent
    // object keys.
    if (r && std::string(c.record) == "entry" &&
        c.array == Value(Array{1, 2, "p", nullptr, "c", nullptr, "s", nullptr, false, 5})) {
      EXPECT_TRUE(r->today_entries.at(0).tags.empty());
      EXPECT_TRUE(r->today_entries.at(0).can_edit);
    }
  }
}

TEST(DesktopState, TheWholeStateMayComeAsAnArray) {
  // The state array follows the key order of state(): server_time, user, workspace, workspaces,
  // can_create_projects, clients, running and today_total_seconds. The nested records may mix the
  // object form (user) and the array form (workspace).
  const Array eight{"t", user(), Array{1, "W"}, Array{}, true, Array{}, nullptr, 42};
  auto r = read_desktop_state(json::to_compact(Value(eight)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->workspace.name, "W");
  EXPECT_TRUE(r->can_create_projects);
  EXPECT_EQ(r->today_total_seconds, 42);
  EXPECT_TRUE(r->today_entries.empty());
  EXPECT_TRUE(r->pending_signals.empty());
  EXPECT_TRUE(r->projects.empty());

  // Eleven items adds today_entries, pending_signals and projects in that order. Fewer than eight
  // or more than eleven items are refused.
  Array eleven = eight;
  eleven.push_back(Array{entry()});
  eleven.push_back(Array{signal()});
  eleven.push_back(Array{project()});
  auto full = read_desktop_state(json::to_compact(Value(eleven)));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->projects.size(), 1u);

  Array seven(eight.begin(), eight.end() - 1);
  EXPECT_FALSE(read_desktop_state(json::to_compact(Value(seven))));
  eleven.push_back(1);
  EXPECT_FALSE(read_desktop_state(json::to_compact(Value(eleven))));
}

TEST(DesktopState, OnlyOneValueWithWhiteSpaceAround) {
  // Only space, tab, CR and LF may surround the one value. A second value, trailing text, a
  // truncated body and a leading UTF-8 byte order mark are refused.
  const std::string body = text(state());
  EXPECT_TRUE(read_desktop_state(body + "\n"));
  EXPECT_TRUE(read_desktop_state("\r\n\t " + body + " \r\n"));
  EXPECT_FALSE(read_desktop_state(body + body));
  EXPECT_FALSE(read_desktop_state(body + "\n{}"));
  EXPECT_FALSE(read_desktop_state(body + "x"));
  EXPECT_FALSE(read_desktop_state(body.substr(0, body.size() - 1)));
  EXPECT_FALSE(read_desktop_state("\xEF\xBB\xBF" + body));
}

TEST(DesktopState, RunningIsNoneWhenNullOrAbsent) {
  Object s = state();
  s["running"] = nullptr;
  // Null and absent running read to equal states, and writing emits running as null. A value of
  // another type, such as a string, is refused.
  auto null = read_desktop_state(text(s));
  s.erase("running");
  auto absent = read_desktop_state(text(s));
  ASSERT_TRUE(null && absent);
  EXPECT_FALSE(null->running);
  EXPECT_EQ(*null, *absent);
  EXPECT_NE(json::to_compact(*null).find(R"("running":null)"), std::string::npos);
  s["running"] = "x";
  EXPECT_FALSE(read_desktop_state(text(s)));
}

TEST(SingleAnswers, ReadByTheSameRules) {
  // The envelope's unknown key "ok" is skipped. client_name must be present, though it may be
  // empty. A null project is refused. The array form is a one-item array holding the project's
  // array.
  auto project_answer = read_created_project_envelope(
      R"({"project":{"id":77,"name":"N","client_name":"","is_billable":false},"ok":true})");
  ASSERT_TRUE(project_answer) << project_answer.error();
  EXPECT_EQ(project_answer->project.id, 77);
  EXPECT_FALSE(
      read_created_project_envelope(R"({"project":{"id":77,"name":"N","is_billable":false}})"));
  EXPECT_FALSE(read_created_project_envelope(R"({"project":null})"));
  EXPECT_TRUE(read_created_project_envelope(R"([[77,"N",null,null,null,"",true]])"));

  // client_id must be text: a number, or no key at all, is refused.
  auto client = read_register_client_response(R"({"client_id":"abc","client_name":"Ovik Bar"})");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->client_id, "abc");
  EXPECT_FALSE(read_register_client_response(R"({"client_id":5})"));
  EXPECT_FALSE(read_register_client_response("{}"));

  auto token = read_oauth_token_response(
      R"({"token_type":"Bearer","access_token":"t0k","expires_in":3600,"scope":["desktop"],"refresh_token":null})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "t0k");
  EXPECT_FALSE(read_oauth_token_response(R"({"access_token":null})"));
  EXPECT_FALSE(read_oauth_token_response(R"({"access_token":"a","access_token":"a"})"));
  EXPECT_FALSE(read_oauth_token_response("{\"access_token\":\"\xC3\"}"));
}

TEST(SingleAnswers, ErrorPayload) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> message;
    std::optional<std::string> description;
  };
  // Both fields are optional and may be null, and other keys such as "error" are skipped. The
  // array form needs exactly two items. A non-text message, text that is not JSON, a bare JSON
  // string, an empty body and null are all refused.
  const Case cases[] = {
      {"{}", true, std::nullopt, std::nullopt},
      {R"({"message":"Kaputt","error_description":"d"})", true, "Kaputt", "d"},
      {R"({"message":null,"error_description":"d","error":"invalid_grant"})", true, std::nullopt,
       "d"},
      {R"(["m",null])", true, "m", std::nullopt},
      {R"(["m"])", false, {}, {}},
      {R"({"message":404})", false, {}, {}},
      {"Internal Server Error", false, {}, {}},
      {R"("Internal Server Error")", false, {}, {}},
      {"", false, {}, {}},
      {"null", false, {}, {}},
      {"<html></html>", false, {}, {}},
  };
  for (const Case& c : cases) {
    auto r = read_api_error_payload(c.body);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->message, c.message) << c.body;
    EXPECT_EQ(r->error_description, c.description) << c.body;
  }
}

TEST(Writing, RecordsAreObjectsWithEveryKeyInOrder) {
  // Writing escapes quotes inside texts and keeps negative ids as plain integers.
  EXPECT_EQ(json::to_compact(DesktopWorkspace{-4, "W \"x\""}), R"({"id":-4,"name":"W \"x\""})");
  DesktopProject p;
  p.id = 9;
  p.name = "P";
  p.client_name = "";
  // Unset optionals are written as null rather than left out, so every key appears in declared
  // order.
  EXPECT_EQ(
      json::to_compact(p),
      R"({"id":9,"name":"P","code":null,"color":null,"client_id":null,"client_name":"","is_billable":false})");
  EXPECT_EQ(json::to_compact(DesktopUser{1, "n", "e", "z"}),
            R"({"id":1,"name":"n","email":"e","timezone":"z"})");
  EXPECT_EQ(json::to_compact(DesktopClient{1, "n", "#0"}), R"({"id":1,"name":"n","color":"#0"})");

  DesktopEntry e;
  e.tags = {"x", "y"};
  // A default-constructed entry writes can_edit true, matching the default a read gives when the
  // key is absent.
  EXPECT_EQ(
      json::to_compact(e),
      R"({"id":0,"project_id":0,"project_name":"","project_color":null,"client_name":"","description":null,"started_at":"","ended_at":null,"is_running":false,"duration_seconds":0,"tags":["x","y"],"can_edit":true})");
  DesktopSignal g;
  g.suggested_project_id = INT64_MIN;
  EXPECT_EQ(
      json::to_compact(g),
      R"({"signal_id":0,"source":"","source_label":"","title":"","description":null,"started_at":"","ended_at":"","duration_seconds":0,"suggested_project_id":-9223372036854775808,"suggested_project_name":null})");

  DesktopState s = read_desktop_state(text(state())).value();
  std::string out = "[";
  // write_desktop_state appends to what the buffer already holds, here the leading "[", instead of
  // replacing it.
  write_desktop_state(out, s);
  EXPECT_EQ(out, "[" + json::to_compact(s));
}

TEST(Copying, ACopyIsIndependentOfItsSource) {
  DesktopState original = read_desktop_state(text(state())).value();
  DesktopState copy = original;
  // Changing the source's nested entry tags, its lists and its strings must leave the copy equal
  // to a fresh read, so each member is copied in depth.
  original.running->tags.push_back("changed");
  original.projects.clear();
  original.user.name += "!";
  EXPECT_EQ(copy, read_desktop_state(text(state())).value());
}

}  // namespace
}  // namespace ovik
