// The dispatcher and the service commands against the fake service.

#include <future>
#include <string>
#include <vector>

#include "core_fixture.hpp"

namespace ovik::testing {
namespace {

// Adds nothing to CoreTest; invoke, shell, service, home, cached, tooltip, state_fetches and the
// other helpers used below come from it.
class Commands : public CoreTest {};

// The name each state emission must carry; tests compare the first event seen before an answer
// against it.
constexpr const char* kStateEvent = "ovik:state";

// Each name is close to a real command (other case, camel case, a trailing space) or empty or
// plugin-style. Each must be left untaken even with plausible arguments, and no event or service
// request may follow.
TEST_F(Commands, UnknownNamesAreDeclinedWithoutAnswer) {
  for (const char* name :
       {"Get_envelope", "GET_ENVELOPE", "getEnvelope", "start_timer ", "", "plugin:shell|open"}) {
    SCOPED_TRACE(name);
    Answer a = invoke(name, R"({"enabled":true})");
    EXPECT_FALSE(a.taken);
  }
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(service.requests().empty());
}

// One expected argument failure: the command, its raw arguments, the key the error must name, and
// the exact reason when that key is missing.
struct Rejection {
  const char* name;
  const char* args;
  const char* key;
  const char* missing;  // the missing-key reason, or null for a type mismatch
};

// Cases are built so that only the first bad key in the command's own order is reported. For
// example, start_timer with description 7 and tags 7 but no projectId names projectId. The value
// 9223372036854775808 is one past the largest int64, so it is a type mismatch. A top-level array
// fails on the first key. "serverURL" does not stand in for "serverUrl", because key names are
// matched exactly.
TEST_F(Commands, ArgumentsAreRejectedInTableOrderBeforeAnythingRuns) {
  const Rejection cases[] = {
      {"set_autostart", "{}", "enabled", "command set_autostart missing required key enabled"},
      {"set_autostart", R"({"enabled":null})", "enabled", nullptr},
      {"set_autostart", R"({"enabled":"true"})", "enabled", nullptr},
      {"save_preferences", R"({"lang":5})", "lang", nullptr},
      {"save_preferences", R"({"serverUrl":"http://127.0.0.1:1","theme":true})", "theme", nullptr},
      {"open_web_app", R"({"path":7})", "path", nullptr},
      {"switch_workspace", "{}", "workspaceId",
       "command switch_workspace missing required key workspaceId"},
      {"switch_workspace", R"({"workspaceId":"2"})", "workspaceId", nullptr},
      {"create_project", R"({"clientId":11,"isBillable":true})", "name",
       "command create_project missing required key name"},
      {"create_project", R"({"name":"X","clientId":null,"isBillable":true})", "clientId", nullptr},
      {"create_project", R"({"name":"X","clientId":11})", "isBillable",
       "command create_project missing required key isBillable"},
      {"oauth_login", R"({"serverURL":"http://127.0.0.1:1"})", "serverUrl",
       "command oauth_login missing required key serverUrl"},
      {"connect_with_token", R"({"serverUrl":"http://127.0.0.1:1"})", "token",
       "command connect_with_token missing required key token"},
      {"start_timer", R"({"description":7,"tags":7})", "projectId",
       "command start_timer missing required key projectId"},
      {"start_timer", R"({"projectId":101,"description":"x"})", "tags",
       "command start_timer missing required key tags"},
      {"start_timer", R"({"projectId":101,"description":null,"tags":[]})", "description", nullptr},
      {"start_timer", R"({"projectId":1.5,"description":"x","tags":[]})", "projectId", nullptr},
      {"start_timer", R"({"projectId":9223372036854775808,"description":"x","tags":[]})",
       "projectId", nullptr},
      {"start_timer", R"({"projectId":101,"description":"x","tags":["a",1]})", "tags", nullptr},
      {"start_timer", R"({"projectId":101,"description":"x","tags":"a"})", "tags", nullptr},
      {"start_timer", "[]", "projectId", nullptr},
      {"update_entry", R"({"projectId":101})", "entryId",
       "command update_entry missing required key entryId"},
      {"update_entry", R"({"entryId":501,"projectId":null,"duration":90})", "duration", nullptr},
      {"delete_entry", R"({"entryId":true})", "entryId", nullptr},
      {"accept_signal", R"({"signalId":901,"projectId":"101"})", "projectId", nullptr},
      {"dismiss_signal", "{}", "signalId", "command dismiss_signal missing required key signalId"},
  };
  // Each answer must be taken but not ok, start with the prefix naming key and command, and end in
  // either the exact missing-key reason or some non-empty type-mismatch text that does not claim a
  // missing key.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Answer a = invoke(c.name, c.args);
    ASSERT_TRUE(a.taken);
    EXPECT_FALSE(a.ok);
    const std::string prefix =
        std::string("invalid args `") + c.key + "` for command `" + c.name + "`: ";
    // rfind from position 0 only matches at the start, so this is a starts-with test.
    ASSERT_EQ(a.value.rfind(prefix, 0), 0u) << a.value;
    const std::string reason = a.value.substr(prefix.size());
    if (c.missing) {
      EXPECT_EQ(reason, c.missing);
    } else {
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(reason.find("missing required key"), std::string::npos) << reason;
    }
  }
  // With no event, request, settings file or opened URL after all the rejections, arguments are
  // shown to be checked before any side effect.
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));
  EXPECT_TRUE(shell.opened_urls().empty());
}

// One command's expected first request. A body of nullopt is compared below as an empty string.
struct Road {
  const char* name;
  const char* args;
  const char* method;
  std::string path;
  std::optional<std::string> body;  // as sent; none: no body
};

// Each change is sent once, then the state is fetched, emitted and answered.
TEST_F(Commands, ServiceCommandsSendTheirRequestThenRefreshEmitAndAnswer) {
  // Traced, start_timer trims " Review " to "Review", drops the unknown "extra", adds
  // "mode":"timer" and sends snake_case keys. update_entry with a null projectId sends only
  // duration. accept_signal with a null project sends "{}". dismiss_signal sends no body even when
  // given a projectId.
  const Road roads[] = {
      {"start_timer",
       R"({"projectId":101,"description":" Review ","tags":["ops","kunde"],"extra":1})", "POST",
       "/api/v1/time-entries",
       R"({"description":"Review","mode":"timer","project_id":101,"tags":["ops","kunde"]})"},
      {"stop_timer", "{}", "POST", "/api/v1/time-entries/stop", std::nullopt},
      {"update_entry", R"({"entryId":501})", "PATCH", "/api/v1/time-entries/501", "{}"},
      {"update_entry", R"({"entryId":501,"projectId":null,"duration":"1:30"})", "PATCH",
       "/api/v1/time-entries/501", R"({"duration":"1:30"})"},
      {"update_entry", R"({"entryId":502,"projectId":101,"description":"Abgleich"})", "PATCH",
       "/api/v1/time-entries/502", R"({"description":"Abgleich","project_id":101})"},
      {"delete_entry", R"({"entryId":502})", "DELETE", "/api/v1/time-entries/502", std::nullopt},
      {"accept_signal", R"({"signalId":901,"projectId":null})", "POST",
       "/api/v1/work-signals/901/accept", "{}"},
      {"dismiss_signal", R"({"signalId":902,"projectId":5})", "POST",
       "/api/v1/work-signals/902/dismiss", std::nullopt},
      {"refresh_state", "{}", "GET", "/api/v1/desktop/state", std::nullopt},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(std::string(road.name) + " " + road.args);
    // stop_timer needs a running timer, so one is started first; clearing events and requests
    // afterwards keeps that start out of the checks.
    if (std::string(road.name) == "stop_timer") {
      ASSERT_TRUE(invoke("start_timer", R"({"projectId":102,"description":"","tags":[]})").ok);
    }
    shell.clear_events();
    service.clear_requests();

    Answer a = invoke(road.name, road.args);
    ASSERT_TRUE(a.ok) << a.value;

    auto sent = service.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, road.method);
    EXPECT_EQ(sent[0].path, road.path);
    EXPECT_EQ(sent[0].body, road.body.value_or(""));
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().path, "/api/v1/desktop/state");
    // A change makes exactly two requests, the change and then the state fetch; refresh_state is
    // itself the fetch, so it makes one.
    EXPECT_EQ(sent.size(), std::string(road.method) == "GET" ? 1u : 2u);

    // The event came first and carries the very text of the answer.
    ASSERT_EQ(a.events_before.size(), 1u);
    EXPECT_EQ(a.events_before[0].name, kStateEvent);
    EXPECT_EQ(a.events_before[0].payload, a.value);
    EXPECT_EQ(shell.events().size(), 1u);
    // The answer equals the envelope built now from the stored state, so the emitted text, the
    // answer and the cache all agree.
    EXPECT_EQ(a.value, core::get_envelope(app));
    // The envelope's error member comes last and must be null after a successful refresh.
    EXPECT_NE(a.value.find(R"("error":null})"), std::string::npos);
  }
  // The service's day after the start: the cache holds the new running timer.
  ASSERT_TRUE(cached());
}

// A timer just started shows 0:00 next to its project in the tooltip, and the tray change must
// have been made on the main thread.
TEST_F(Commands, StartTimerShowsTheRunningTimerInTheTooltip) {
  Answer a = invoke("start_timer", R"({"projectId":101,"description":"Review","tags":[]})");
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(cached() && cached()->running);
  EXPECT_EQ(tooltip(), "Ovik Bar · ● 0:00 · Website-Relaunch");
  EXPECT_TRUE(shell.tray()->changes().back().on_main_thread);
}

TEST_F(Commands, CreateProjectAnswersTheRefreshedEnvelopeWithTheNewId) {
  // The name "  " is trimmed to "" but still sent; the service's refusal text becomes the answer,
  // and nothing is emitted.
  Answer a = invoke("create_project", R"({"name":"  ","clientId":11,"isBillable":true})");
  // A blank name goes out as it is; the service decides.
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Der Name ist erforderlich.");
  ASSERT_EQ(requests("POST", "/api/v1/projects").size(), 1u);
  EXPECT_EQ(requests("POST", "/api/v1/projects")[0].body,
            R"({"client_id":11,"is_billable":true,"name":""})");
  EXPECT_TRUE(shell.events().empty());
  service.clear_requests();

  a = invoke("create_project", R"({"name":"Audit","clientId":11,"isBillable":false})");
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(a.events_before.size(), 1u);
  // On success the answer wraps the emitted envelope together with the id the fake service gave
  // the new project.
  EXPECT_EQ(a.value, "{\"envelope\":" + a.events_before[0].payload + ",\"project_id\":104}");
  EXPECT_EQ(state_fetches(), 1u);
}

// The workspace POST's own answer is stored as the state, so no GET follows. The earlier error is
// cleared, and the second round, to the already active workspace, still posts and emits once more.
TEST_F(Commands, SwitchWorkspaceStoresTheAnsweredStateWithoutFetching) {
  load();
  state->last_error.with([](std::optional<std::string>& e) { e = "alter Fehler"; });
  for (int round = 0; round < 2; ++round) {
    // The second round switches to the workspace that is already active.
    Answer a = invoke("switch_workspace", R"({"workspaceId":2})");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(state_fetches(), 0u);
    EXPECT_EQ(requests("POST", "/api/v1/desktop/workspace").size(), round + 1u);
    EXPECT_EQ(requests("POST", "/api/v1/desktop/workspace").back().body, R"({"workspace_id":2})");
    ASSERT_TRUE(cached());
    EXPECT_EQ(cached()->workspace.name, "Privat");
    EXPECT_FALSE(last_error());
    EXPECT_EQ(tooltip(), "Ovik Bar · Privat (Heute 0:00 h)");
    ASSERT_EQ(a.events_before.size(), round + 1u);
    EXPECT_EQ(a.events_before.back().payload, a.value);
    EXPECT_NE(a.value.find(R"("workspace":{"id":2,"name":"Privat"})"), std::string::npos);
  }
}

// The eight commands that start with the stored credentials, with valid arguments.
const std::vector<std::pair<std::string, std::string>> kServiceCalls = {
    {"switch_workspace", R"({"workspaceId":2})"},
    {"create_project", R"({"name":"A","clientId":11,"isBillable":true})"},
    {"accept_signal", R"({"signalId":901})"},
    {"dismiss_signal", R"({"signalId":901})"},
    {"start_timer", R"({"projectId":101,"description":"x","tags":[]})"},
    {"stop_timer", "{}"},
    {"update_entry", R"({"entryId":501})"},
    {"delete_entry", R"({"entryId":501})"},
};

// An empty token and one of only whitespace (tab and ideographic space) count as not connected,
// and so does no token at all. Each of the eight calls fails with the same text before any request
// or event.
TEST_F(Commands, NotConnectedCommandsSendNothing) {
  const auto& calls = kServiceCalls;
  for (const char* token : {"", " \t\u3000"}) {
    state->config.with([&](AppConfig& c) { c.token = token; });
    for (auto& [name, args] : calls) {
      SCOPED_TRACE(name + " token '" + token + "'");
      Answer a = invoke(name, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, "Nicht verbunden. Bitte melde dich zuerst an.");
    }
  }
  state->config.with([&](AppConfig& c) { c.token = std::nullopt; });
  EXPECT_EQ(invoke("stop_timer").value, "Nicht verbunden. Bitte melde dich zuerst an.");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(shell.events().empty());
}

// Every change fails with the service's message passed through verbatim, quotes included. Nothing
// is fetched or emitted, the cache stays, and the refresh error set before is kept.
TEST_F(Commands, AFailedRequestChangesNothingAndKeepsAnEarlierRefreshError) {
  load();
  const auto before = cached();
  state->last_error.with([](std::optional<std::string>& e) { e = "frühere Störung"; });
  const struct {
    const char* name;
    const char* args;
    const char* method;
    std::string path;
  } calls[] = {
      {"start_timer", R"({"projectId":101,"description":"x","tags":[]})", "POST",
       "/api/v1/time-entries"},
      {"stop_timer", "{}", "POST", "/api/v1/time-entries/stop"},
      {"update_entry", R"({"entryId":501})", "PATCH", "/api/v1/time-entries/501"},
      {"delete_entry", R"({"entryId":501})", "DELETE", "/api/v1/time-entries/501"},
      {"switch_workspace", R"({"workspaceId":2})", "POST", "/api/v1/desktop/workspace"},
      {"create_project", R"({"name":"A","clientId":11,"isBillable":true})", "POST",
       "/api/v1/projects"},
      {"accept_signal", R"({"signalId":901})", "POST", "/api/v1/work-signals/901/accept"},
      {"dismiss_signal", R"({"signalId":901})", "POST", "/api/v1/work-signals/901/dismiss"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // The failure is set for this call's route only and cleared after it, so each call meets its
    // own error.
    service.set_behavior(c.method, c.path, {.reply = Reply::message(422, "Die Sache \"klemmt\".")});
    Answer a = invoke(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Die Sache \"klemmt\".");
    service.clear_behaviors();
  }
  EXPECT_EQ(state_fetches(), 0u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(cached(), before);
  EXPECT_EQ(last_error(), "frühere Störung");
}

// The change went through but the refresh after it failed. The refresh's message is the answer,
// and one event carries the old state with that error. Cache and tooltip stay as they were, while
// last_error becomes the new message.
TEST_F(Commands, ARefreshThatFailsAfterAChangeIsTheAnswerAndWasEmitted) {
  load();
  const auto before = cached();
  const std::string tip = *tooltip();
  service.set_behavior("GET", "/api/v1/desktop/state", {.reply = Reply::message(503, "Wartung")});
  const char* calls[][2] = {
      {"delete_entry", R"({"entryId":502})"},
      {"create_project", R"({"name":"A","clientId":11,"isBillable":true})"},
      {"accept_signal", R"({"signalId":901})"},
      {"dismiss_signal", R"({"signalId":902})"},
      {"start_timer", R"({"projectId":101,"description":"x","tags":[]})"},
      {"update_entry", R"({"entryId":501,"description":"neu"})"},
      {"refresh_state", "{}"},
  };
  for (auto& call : calls) {
    SCOPED_TRACE(call[0]);
    shell.clear_events();
    Answer a = invoke(call[0], call[1]);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Wartung");
    ASSERT_EQ(a.events_before.size(), 1u);
    // The old state together with the failure text.
    EXPECT_NE(a.events_before[0].payload.find(R"("error":"Wartung"})"), std::string::npos);
    EXPECT_NE(a.events_before[0].payload.find(R"("state":{"server_time")"), std::string::npos);
  }
  EXPECT_EQ(cached(), before);
  EXPECT_EQ(last_error(), "Wartung");
  EXPECT_EQ(tooltip(), tip);
  // The changes did reach the service.
  EXPECT_EQ(requests("DELETE", "/api/v1/time-entries/502").size(), 1u);
}

// With the config lock poisoned, every command that touches the settings answers "Sperrfehler"
// without sending anything. The exception is connect_with_token, which fetches once to check the
// token and only then fails to store it.
TEST_F(Commands, APoisonedConfigLockFailsEveryCommandThatReadsOrWritesIt) {
  poison(state->config);
  auto calls = kServiceCalls;
  calls.emplace_back("save_preferences", R"({"lang":"en"})");
  calls.emplace_back("disconnect", "{}");
  for (auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke(name, args).value, "Sperrfehler");
  }
  EXPECT_TRUE(service.requests().empty());

  // connect_with_token checks the token with the service first, then fails to store it.
  Answer connect = invoke("connect_with_token",
                          R"({"serverUrl":")" + service.base_url() + R"(","token":"test-token"})");
  EXPECT_EQ(connect.value, "Sperrfehler");
  EXPECT_EQ(state_fetches(), 1u);

  Answer refresh = invoke("refresh_state");
  // refresh_state fails with its own text before fetching, so the fetch count stays at the one
  // from the token check.
  EXPECT_EQ(refresh.value, "Interner Sperrfehler");
  EXPECT_EQ(state_fetches(), 1u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(cached());
  EXPECT_EQ(tooltip(), "Ovik Bar");
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));

  // The page still gets an envelope, with the default settings.
  Answer envelope = invoke("get_envelope");
  EXPECT_TRUE(envelope.ok);
  EXPECT_EQ(
      envelope.value.rfind(
          R"({"settings":{"server_url":"https://app.ovik.io","connected":false,"lang":"de")", 0),
      0u);
}

// The blank token is checked before the address, so an empty or nonsense URL with a blank token
// gets the token message. A blank URL with a good token gets the URL message. A 401 leaves the
// default settings and writes no file.
TEST_F(Commands, ConnectWithTokenChecksStoresAndAnswersWhatItEmits) {
  state->config.with([](AppConfig& c) { c = default_config(); });
  const std::string url = service.base_url();

  // The token is checked before the address, and nothing is sent for a blank one.
  for (const char* args :
       {R"({"serverUrl":"","token":""})", R"({"serverUrl":"nonsense","token":" \t "})"}) {
    Answer a = invoke("connect_with_token", args);
    EXPECT_EQ(a.value, "Bitte gib ein gültiges Ovik API-Token ein.");
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(invoke("connect_with_token", R"({"serverUrl":"  ","token":"test-token"})").value,
            "Ungültige Server-URL.");
  // A refused token leaves the program as it was.
  service.set_behavior("GET", "/api/v1/desktop/state", {.reply = Reply{401, "", {}}});
  Answer refused =
      invoke("connect_with_token", R"({"serverUrl":")" + url + R"(","token":"wrong"})");
  EXPECT_EQ(refused.value, "Sitzung abgelaufen oder ungültiges Token. Bitte neu verbinden.");
  EXPECT_EQ(config(), default_config());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));
  service.clear_behaviors();
  service.clear_requests();

  // The URL's surrounding spaces and trailing slashes and the token's spaces and newline are
  // stripped before use; the header, the stored settings and the file show the trimmed values.
  Answer a = invoke("connect_with_token",
                    R"({"serverUrl":"  )" + url + R"(// ","token":"  test-token\n"})");
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(config().server_url, url);
  EXPECT_EQ(config().token, "test-token");
  EXPECT_NE(read_file(home.config_file()).find("\"token\": \"test-token\""), std::string::npos);
  ASSERT_TRUE(cached());
  EXPECT_EQ(tooltip(), "Ovik Bar · Rendamo (Heute 1:30 h)");
  ASSERT_EQ(a.events_before.size(), 1u);
  EXPECT_EQ(a.events_before[0].payload, a.value);
  EXPECT_NE(a.value.find(R"("connected":true)"), std::string::npos);
  // The token is never part of the envelope that goes to the page.
  EXPECT_EQ(a.value.find("test-token"), std::string::npos);
}

// A plain file stands where the app's settings folder must go, so saving fails. The new token
// stays in memory and get_envelope reports connected with the new URL (trailing slash dropped).
// Yet nothing is emitted, and cache and last_error are unchanged.
TEST_F(Commands, ConnectWithTokenWhoseSaveFailsKeepsTheConnectionInMemoryOnly) {
  load();
  state->last_error.with([](std::optional<std::string>& e) { e = "alt"; });
  const auto before = cached();
  // The settings folder cannot be made: a file stands in its place.
  std::filesystem::create_directories(home.config());
  std::ofstream(home.app_folder()) << "kein Ordner";
  service.set_token("other-token");

  Answer a = invoke("connect_with_token",
                    R"({"serverUrl":")" + service.base_url() + R"(/","token":"other-token"})");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.value.empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(cached(), before);
  EXPECT_EQ(last_error(), "alt");
  EXPECT_EQ(config().token, "other-token");
  Answer envelope = invoke("get_envelope");
  EXPECT_NE(envelope.value.find(R"("server_url":")" + service.base_url() + R"(","connected":true)"),
            std::string::npos);
}

// The page's Stop while a slow refresh that began before it is still out: that refresh's
// answer, which shows the timer running, changes nothing when it comes at last.
TEST_F(Commands, AStopIsNotUndoneByASlowerRefreshThatBeganBefore) {
  ASSERT_TRUE(invoke("start_timer", R"({"projectId":101,"description":"x","tags":[]})").ok);
  service.clear_requests();
  // The fake holds its answer to the next state GET. wait_arrived ensures the slow refresh really
  // sent its request before the stop is invoked.
  HeldAnswer held = service.hold_next("GET", "/api/v1/desktop/state");
  auto slow = std::async(std::launch::async, [&] { rt.block_on(core::popover_refresh_task(app)); });
  ASSERT_TRUE(held.wait_arrived());

  Answer stopped = invoke("stop_timer");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_NE(stopped.value.find(R"("running":null)"), std::string::npos);
  held.release();
  slow.get();

  auto sent = service.requests();
  // Three requests: the held fetch, the stop, and the stop's own refresh.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/api/v1/desktop/state");  // the held one, before the stop
  EXPECT_EQ(sent[1].path, "/api/v1/time-entries/stop");
  // The last event must be the stop's state; the held refresh, answered later with the timer
  // running, must not emit or store.
  EXPECT_TRUE(shell.events().back().payload == stopped.value) << "another state was sent last";
  ASSERT_TRUE(cached());
  EXPECT_FALSE(cached()->running);
  // An empty task posted and awaited drains the main thread, so the tooltip update queued by the
  // stop has run before it is checked.
  shell.main_thread().post_and_wait([] {});
  EXPECT_EQ(tooltip()->find("●"), std::string::npos) << *tooltip();
}

TEST_F(Commands, AcceptSignalSendsAProjectIdOfZero) {
  // A projectId of 0 is sent as it is, not treated as absent, and the service's refusal becomes
  // the answer.
  Answer a = invoke("accept_signal", R"({"signalId":902,"projectId":0})");
  EXPECT_EQ(a.value, "Bitte ein Projekt wählen.");
  ASSERT_EQ(requests("POST", "/api/v1/work-signals/902/accept").size(), 1u);
  EXPECT_EQ(requests("POST", "/api/v1/work-signals/902/accept")[0].body, R"({"project_id":0})");
}

// With every emission failing, answers are the same as without; save_preferences and disconnect
// still succeed, and no event is recorded.
TEST_F(Commands, AFailedEmissionDoesNotChangeTheAnswer) {
  shell.set_emit_failure("Fenster weg");
  Answer started = invoke("start_timer", R"({"projectId":101,"description":"x","tags":[]})");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, core::get_envelope(app));
  Answer saved = invoke("save_preferences", R"({"theme":"light"})");
  EXPECT_TRUE(saved.ok);
  EXPECT_TRUE(invoke("disconnect").ok);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(Commands, ConcurrentCommandsAndRefreshesAreEachAnsweredOnce) {
  load();
  std::vector<std::shared_ptr<TestReply>> replies;
  const char* calls[][2] = {
      {"refresh_state", "{}"},
      {"start_timer", R"({"projectId":101,"description":"a","tags":[]})"},
      {"get_envelope", "{}"},
      {"update_entry", R"({"entryId":501,"description":"b"})"},
      {"switch_workspace", R"({"workspaceId":1})"},
      {"accept_signal", R"({"signalId":999})"},
      {"save_preferences", R"({"theme":"light"})"},
  };
  // Eight rounds of seven commands (56 replies) plus eight background refreshes are all handed in
  // from the main thread in one go, so they run concurrently.
  shell.main_thread().post_and_wait([&] {
    for (int round = 0; round < 8; ++round) {
      for (auto& call : calls) {
        auto reply = std::make_shared<TestReply>(shell);
        replies.push_back(reply);
        EXPECT_TRUE(core::handle_invoke(app, call[0], call[1], reply));
      }
      core::spawn_popover_refresh(app);
    }
  });
  for (auto& reply : replies) {
    ASSERT_TRUE(reply->wait());
  }
  // Each reply must be answered exactly once, never twice and never dropped.
  for (auto& reply : replies) EXPECT_EQ(reply->answers(), 1);
  // Whatever stored last, the cache is a whole state and nothing is left locked.
  ASSERT_TRUE(cached());
  EXPECT_EQ(config().theme, "light");
  // A final refresh succeeding shows that no lock was left held or poisoned.
  EXPECT_TRUE(run(core::refresh_and_emit(app)));
}

}  // namespace
}  // namespace ovik::testing
