// The service client against the fake service over real HTTP on 127.0.0.1.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "api/http/client.hpp"
#include "api/http/endpoints.hpp"
#include "api/http/root_certificates.hpp"
#include "fake_service.hpp"
#include "runtime/runtime.hpp"

namespace ovik::http {
namespace {

using namespace std::chrono_literals;
using testing::Behavior;
using testing::FakeService;
using testing::FakeServiceOptions;
using testing::Misbehave;
using testing::RecordedRequest;
using testing::Reply;

// The bearer token the helpers send by default. The default fake service accepts it, and
// EveryCallSendsItsExactRequest checks that it arrives as "Bearer test-token"; a service built
// with `.token = std::nullopt` is only ever used as a proxy or a redirect target.
constexpr const char* token = "test-token";

// The bound a stalled answer runs into. A call that is answered must finish well inside it
// also in the sanitizer build on a loaded machine, whose first call in a process takes
// most of a second.
HttpClientOptions quick() {
  // Only the time-out is set; every other field keeps its default. The root certificates therefore
  // stay unset, which the TLS tests below treat as the compiled-in set.
  return HttpClientOptions{.timeout = 5s};
}

// Each test gets a fresh runtime with two workers and one blocking thread, and a fresh fake
// service. Members are destroyed in reverse order, so the service goes before the runtime.
class HttpTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task has run to its end on the runtime, then hands back its
  // result. The task is moved in, so each task object can be run only once.
  template <class T>
  T run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Defaults to the test token and the quick options. Tests pass another token to check trimming
  // and refusal, and other options for the size limit and the TLS roots.
  Result<DesktopState> fetch(const std::string& base, std::string tok = token,
                             HttpClientOptions o = quick()) {
    return run(fetch_desktop_state(base, std::move(tok), std::move(o)));
  }
  // Counts anything but exactly one recorded request as a failure, but does not stop the test. On
  // an empty log it returns a default-built request, so the checks that follow fail on its empty
  // fields instead of reading past the end.
  RecordedRequest only_request() {
    auto log = svc.requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? RecordedRequest{} : log.back();
  }

  // Exactly two workers: HundredRequestsInFlightOnTwoWorkers depends on this to show that a
  // waiting request occupies no worker thread.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  FakeService svc;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. The acceptor and its io_context are destroyed on
  // return, so nothing listens there any more and a connection is refused at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Saves the current value, or its absence, before changing the variable; a nullopt value unsets
  // it. Setting one name twice saves two entries. Example: HTTP_PROXY first cleared, then set to
  // the proxy, saves the original value and then "unset". The destructor restores these in reverse
  // order, so the variable ends with its original value.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Walks the saved entries from last to first, so the entry saved first for a name is written
  // last and wins.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // One entry per call of set, in call order, each holding a name and its value before that call.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------------------
// What goes on the wire

struct WireCase {
  std::string name;
  // Runs one call on the given runtime against the given base URL and reports only whether it
  // succeeded; the fixture parameter is unused by every case.
  std::function<bool(HttpTest&, runtime::Runtime&, const std::string&)> call;
  std::string method;
  std::string target;
  // A present but empty string still means a body that is sent, as for the "{}" cases.
  std::optional<std::string> body;  // none: no body and no Content-Type
};

// Each case is one endpoint function with fixed arguments, checked for method, target, the three
// fixed headers, and either the exact body with a JSON Content-Type or no body and no Content-Type
// at all. Body keys come out sorted by name.
TEST_F(HttpTest, EveryCallSendsItsExactRequest) {
  using R = runtime::Runtime;
  const std::vector<WireCase> cases = {
      {"fetch",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(fetch_desktop_state(b, token)).has_value();
       },
       "GET", "/api/v1/desktop/state", std::nullopt},
      {"start",
       [](HttpTest&, R& x, const std::string& b) {
         // The description loses its ASCII and Unicode white space at both ends (U+3000, tab).
         // Tags pass as they are: the duplicate, the empty tag and the padded one all reach the
         // body unchanged.
         return x
             .block_on(start_timer_request(b, token, " \u3000Review\t", 101, {"b", "", "b", " a "}))
             .has_value();
       },
       "POST", "/api/v1/time-entries",
       R"({"description":"Review","mode":"timer","project_id":101,"tags":["b","","b"," a "]})"},
      {"start blank, no tags",
       [](HttpTest&, R& x, const std::string& b) {
         // A description of only spaces becomes "", and an empty tag list is still sent as [].
         return x.block_on(start_timer_request(b, token, "   ", 102, {})).has_value();
       },
       "POST", "/api/v1/time-entries",
       R"({"description":"","mode":"timer","project_id":102,"tags":[]})"},
      {"start escapes",
       [](HttpTest&, R& x, const std::string& b) {
         return x
             .block_on(start_timer_request(b, token, "a\"b\\c/d\n\x01\x7f\xc3\xbc", 101, {"\t"}))
             .has_value();
       },
       "POST", "/api/v1/time-entries",
       "{\"description\":\"a\\\"b\\\\c/"
       "d\\n\\u0001\x7f\xc3\xbc\",\"mode\":\"timer\",\"project_id\":101,\"tags\":[\"\\t\"]}"},
      {"stop",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(stop_running_timer(b, token)).has_value();
       },
       "POST", "/api/v1/time-entries/stop", std::nullopt},
      {"update nothing",
       [](HttpTest&, R& x, const std::string& b) {
         // With project, description and duration all unset the body is still sent, as an empty
         // object.
         return x
             .block_on(
                 update_entry_request(b, token, 501, std::nullopt, std::nullopt, std::nullopt))
             .has_value();
       },
       "PATCH", "/api/v1/time-entries/501", "{}"},
      {"update blanks",
       [](HttpTest&, R& x, const std::string& b) {
         // Argument order is project, description, duration. A blank description is sent trimmed
         // to "", while a blank duration is left out entirely.
         return x.block_on(update_entry_request(b, token, 501, std::nullopt, " ", "\t "))
             .has_value();
       },
       "PATCH", "/api/v1/time-entries/501", R"({"description":""})"},
      {"update project",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(update_entry_request(b, token, 501, 102, std::nullopt, std::nullopt))
             .has_value();
       },
       "PATCH", "/api/v1/time-entries/501", R"({"project_id":102})"},
      {"update all",
       [](HttpTest&, R& x, const std::string& b) {
         // Both texts are trimmed; the project id goes in as a number.
         return x.block_on(update_entry_request(b, token, 501, 101, " Notes ", " 1:30 "))
             .has_value();
       },
       "PATCH", "/api/v1/time-entries/501",
       R"({"description":"Notes","duration":"1:30","project_id":101})"},
      {"delete",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(delete_entry_request(b, token, 502)).has_value();
       },
       "DELETE", "/api/v1/time-entries/502", std::nullopt},
      {"create project",
       [](HttpTest&, R& x, const std::string& b) {
         // The name is trimmed; client id and billable flag pass as given.
         return x.block_on(create_project_request(b, token, "  Neu  ", 11, true)).has_value();
       },
       "POST", "/api/v1/projects", R"({"client_id":11,"is_billable":true,"name":"Neu"})"},
      {"accept",
       [](HttpTest&, R& x, const std::string& b) {
         // Accept without a project sends an empty object, while dismiss below sends no body at
         // all.
         return x.block_on(accept_signal_request(b, token, 901, std::nullopt)).has_value();
       },
       "POST", "/api/v1/work-signals/901/accept", "{}"},
      {"accept with project",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(accept_signal_request(b, token, 902, 101)).has_value();
       },
       "POST", "/api/v1/work-signals/902/accept", R"({"project_id":101})"},
      {"dismiss",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(dismiss_signal_request(b, token, 901)).has_value();
       },
       "POST", "/api/v1/work-signals/901/dismiss", std::nullopt},
      {"switch (last: the day changes)",
       [](HttpTest&, R& x, const std::string& b) {
         return x.block_on(switch_workspace_request(b, token, 2)).has_value();
       },
       "POST", "/api/v1/desktop/workspace", R"({"workspace_id":2})"},
  };
  // The day is reset for each case; no timer runs in it, so stop is answered here.
  svc.set_behavior("POST", "/api/v1/time-entries/stop", {.reply = Reply{200, "{}", {}}});
  // Resetting the day before each case keeps one case's changes from touching the next, for
  // example a deleted entry. Clearing the log lets only_request see just this case's request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set_state(testing::sample_desktop_state());
    svc.clear_requests();
    // The trailing slash on the base checks that it is not doubled where the path is joined on.
    EXPECT_TRUE(c.call(*this, rt, svc.base_url() + "/"));
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // header_values returns every occurrence, so each header must be present exactly once.
    EXPECT_EQ(r.header_values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.header_values("Authorization"), std::vector<std::string>{"Bearer test-token"});
    EXPECT_EQ(r.header_values("User-Agent"), std::vector<std::string>{"OvikBar/0.4.0"});
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    }
  }
}

// A behavior with an empty method matches any method, so one behavior for /time-entries/-5 serves
// both the DELETE and the PATCH. The 201 with "not json" is still a success for
// start_timer_request, which shows that it does not read the answer body.
TEST_F(HttpTest, IdsGoIntoPathsAndBodiesUnchecked) {
  svc.set_behavior("", "/api/v1/time-entries/-5", {.reply = Reply{204, "", {}}});
  svc.set_behavior("", "/api/v1/work-signals/-3/dismiss", {.reply = Reply{204, "", {}}});
  svc.set_behavior("", "/api/v1/work-signals/-3/accept", {.reply = Reply{204, "", {}}});
  svc.set_behavior("", "/api/v1/time-entries", {.reply = Reply{201, "not json", {}}});
  EXPECT_TRUE(run(delete_entry_request(svc.base_url(), token, -5)));
  EXPECT_TRUE(run(update_entry_request(svc.base_url(), token, -5, -7, std::nullopt, std::nullopt)));
  EXPECT_TRUE(run(dismiss_signal_request(svc.base_url(), token, -3)));
  EXPECT_TRUE(run(accept_signal_request(svc.base_url(), token, -3, 0)));
  EXPECT_TRUE(run(start_timer_request(svc.base_url(), token, "x", 0, {})));
  EXPECT_TRUE(run(start_timer_request(svc.base_url(), token, "x", -9, {})));
  auto log = svc.requests();
  // The six requests are logged in call order: delete, update, dismiss, accept, then the two
  // starts.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "DELETE /api/v1/time-entries/-5");
  EXPECT_EQ(log[1].method + " " + log[1].target + " " + log[1].body,
            "PATCH /api/v1/time-entries/-5 {\"project_id\":-7}");
  EXPECT_EQ(log[2].target, "/api/v1/work-signals/-3/dismiss");
  EXPECT_EQ(log[3].body, "{\"project_id\":0}");
  EXPECT_EQ(log[4].body, R"({"description":"x","mode":"timer","project_id":0,"tags":[]})");
  EXPECT_EQ(log[5].body, R"({"description":"x","mode":"timer","project_id":-9,"tags":[]})");
}

// Leading spaces and tabs, and a trailing no-break space and newline, are trimmed from the token.
// A CR LF inside it makes building the request fail before anything is sent. The text is "builder
// error" under each call's own prefix: the base URL for the fetch, the stop message for the stop.
TEST_F(HttpTest, TokenIsTrimmedAndALineBreakCannotBeSent) {
  EXPECT_TRUE(fetch(svc.base_url(), " \t test-token\u00a0\n"));
  EXPECT_EQ(only_request().header("Authorization"), "Bearer test-token");
  svc.clear_requests();
  auto r = fetch(svc.base_url(), "test\r\nX-Injected: 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verbindung zu " + svc.base_url() + " fehlgeschlagen: builder error");
  auto s = run(stop_running_timer(svc.base_url(), "a\nb"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Timer konnte nicht gestoppt werden: builder error");
  EXPECT_TRUE(svc.requests().empty());
}

// ---------------------------------------------------------------------------
// The server address

TEST(NormalizeServerUrl, TrimsAndChecksTheAddress) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  const std::string bad = "Ungültige Server-URL.";
  const std::string scheme = "Server-URL muss mit https:// oder http:// beginnen.";
  const std::vector<Case> cases = {
      {"  https://ovik.example.com///  ", "https://ovik.example.com", true},
      {"\u2003https://ovik.example.com/\u3000", "https://ovik.example.com", true},
      {"HTTPS://Ovik.Example.COM:443/Team/", "HTTPS://Ovik.Example.COM:443/Team", true},
      {"http://127.0.0.1:8080/?q=1#frag", "http://127.0.0.1:8080/?q=1#frag", true},
      {"", bad, false},
      {"  / // ", bad, false},
      {"ovik.example.com", bad, false},
      {"http://", bad, false},
      {"https://", bad, false},
      {"http://exa mple.com", bad, false},
      {"http://example.com:99999", bad, false},
      {"127.0.0.1:8080", bad, false},
      {"ftp://ovik.example.com", scheme, false},
      {"localhost:8080", scheme, false},
      {"file:///etc/passwd", scheme, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalize_server_url(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    // On success the normalized address is compared; on failure the message.
    EXPECT_EQ(c.ok ? *r : r.error(), c.out);
  }
}

// The base is trimmed and loses its trailing slashes ("/team//" becomes "/team"), then the API
// path is appended as text.
TEST_F(HttpTest, BaseIsJoinedToThePathAsText) {
  svc.set_behavior("GET", "/team/api/v1/desktop/state",
                   {.reply = Reply::json(200, testing::sample_desktop_state())});
  EXPECT_TRUE(fetch(" " + svc.base_url() + "/team//"));
  EXPECT_EQ(only_request().target, "/team/api/v1/desktop/state");

  svc.clear_requests();
  svc.set_behavior("POST", "/", {.reply = Reply{204, "", {}}});
  // Text joining appends the path after the query, giving "/?a=1/api/v1/time-entries/stop". The
  // fake service routes this under "/", which is why the behavior is set there.
  EXPECT_TRUE(run(stop_running_timer(svc.base_url() + "/?a=1", token)));
  EXPECT_EQ(only_request().target, "/?a=1/api/v1/time-entries/stop");
}

// Both addresses are refused while the address is checked, before any connection, so the service
// log stays empty.
TEST_F(HttpTest, RejectedAddressSendsNothing) {
  auto a = run(delete_entry_request("ftp://127.0.0.1:" + std::to_string(svc.port()), token, 1));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Server-URL muss mit https:// oder http:// beginnen.");
  auto b = fetch("   ");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Ungültige Server-URL.");
  EXPECT_TRUE(svc.requests().empty());
}

// ---------------------------------------------------------------------------
// Statuses and the text of a failed answer

TEST_F(HttpTest, SuccessIsExactly200To299) {
  // Only 200 to 299 count as success. A stop answered with 299 and an HTML body succeeds because
  // stop reads no body; 300 fails with the status text.
  const std::string state = "/api/v1/desktop/state";
  const std::string stop = "/api/v1/time-entries/stop";
  svc.set_behavior("", stop, {.reply = Reply{204, "", {}}});
  EXPECT_TRUE(run(stop_running_timer(svc.base_url(), token)));
  svc.set_behavior("", stop,
                   {.reply = Reply{299, "<html>odd</html>", {{"Content-Type", "text/html"}}}});
  EXPECT_TRUE(run(stop_running_timer(svc.base_url(), token)));
  svc.set_behavior("", stop, {.reply = Reply{300, "", {}}});
  EXPECT_EQ(run(stop_running_timer(svc.base_url(), token)).error(),
            "Server antwortete mit HTTP 300");

  // A 204 passes the status check for the fetch, but its empty body cannot be decoded as a
  // DesktopState.
  svc.set_behavior("", state, {.reply = Reply{204, "", {}}});
  EXPECT_EQ(fetch(svc.base_url()).error(),
            "Antwort konnte nicht gelesen werden: error decoding response body");
  svc.set_behavior("", state, {.reply = Reply::json(299, testing::sample_desktop_state())});
  EXPECT_TRUE(fetch(svc.base_url()));
}

// The message is chosen in this order. A string "message" is used even when empty or padded, and
// its key is matched case-sensitively. Otherwise a string "error_description" is used. Otherwise a
// 401 gets the fixed session text and any other status gets "Server antwortete mit HTTP <status>".
// The body must be a whole JSON object: trailing text, a bare string, HTML or nothing all fall
// through to the status rules. Invalid UTF-8 bytes in the message become U+FFFD.
TEST_F(HttpTest, FailedAnswerTextFollowsTheServersMessage) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  const std::string expired = "Sitzung abgelaufen oder ungültiges Token. Bitte neu verbinden.";
  const std::vector<Case> cases = {
      {404, R"({"message":"Eintrag nicht gefunden."})", "Eintrag nicht gefunden."},
      {422, R"({"message":"","error_description":"zu lang"})", ""},
      {400, R"({"message":null,"error_description":"invalid_grant"})", "invalid_grant"},
      {400, R"({"error_description":""})", ""},
      {401, R"({"message":"Token widerrufen"})", "Token widerrufen"},
      {401, R"({})", expired},
      {401, R"({"message":null,"error_description":null})", expired},
      {500, R"({})", "Server antwortete mit HTTP 500"},
      {500, "<html><body>Internal Server Error</body></html>", "Server antwortete mit HTTP 500"},
      {401, "<html>login</html>", expired},
      {502, "", "Server antwortete mit HTTP 502"},
      {409, R"({"message":"a"} trailing)", "Server antwortete mit HTTP 409"},
      {409, R"("just a string")", "Server antwortete mit HTTP 409"},
      {418, "{\"message\":\"caf\xc3 ok \xff\"}", "caf\xef\xbf\xbd ok \xef\xbf\xbd"},
      {404, R"({"Message":"x","message":"  kept as is  "})", "  kept as is  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    svc.set_behavior("", "/api/v1/time-entries/7", {.reply = Reply{c.status, c.body, {}}});
    auto r = run(delete_entry_request(svc.base_url(), token, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

// The default fake service refuses an unknown token with its own message, which is passed through
// unchanged.
TEST_F(HttpTest, WrongTokenGivesTheServiceMessage) {
  auto r = fetch(svc.base_url(), "stale");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unauthenticated.");
}

// ---------------------------------------------------------------------------
// Transport failures and their texts

TEST_F(HttpTest, NoResponseHeadGivesSendError) {
  // The expected text names the base after "Verbindung zu" and the full request URL in the
  // parentheses.
  const std::string path = "/api/v1/desktop/state";
  const std::string url = svc.base_url() + path;
  const std::string expected = "Verbindung zu " + svc.base_url() +
                               " fehlgeschlagen: error sending request for url (" + url + ")";
  // A request that gets no answer and a connection closed before the head give the same text as a
  // head that comes too late. The text does not tell these cases apart.
  for (Misbehave mode : {Misbehave::NoAnswer, Misbehave::CloseEarly}) {
    svc.set_behavior("GET", path, {.mode = mode});
    auto r = fetch(svc.base_url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
  // Delayed past the time-out: the head never arrives in time.
  svc.set_behavior("GET", path, {.delay = 6s});
  // The delay of 6 s lies past the 5 s time-out of quick().
  EXPECT_EQ(fetch(svc.base_url()).error(), expected);

  // A refused connection gets the same transport text, but under the dismiss call's own prefix
  // rather than "Verbindung zu …".
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = run(dismiss_signal_request(closed, token, 4, quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Signal konnte nicht verworfen werden: error sending request for url (" +
                           closed + "/api/v1/work-signals/4/dismiss)");
}

// The URL in the text is the parsed form: scheme and host are lowercased and "/x/../y" resolves to
// "/y" before the path is appended.
TEST_F(HttpTest, UrlInErrorTextIsSerialised) {
  const std::string port = std::to_string(closed_port());
  auto r = run(stop_running_timer("HTTP://LOCALHOST:" + port + "/x/../y", token, quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Timer konnte nicht gestoppt werden: error sending request for url (http://localhost:" +
                port + "/y/api/v1/time-entries/stop)");
}

// A user name and password in the address are secrets: no message shows them.
TEST_F(HttpTest, ErrorTextsLeaveOutUserAndPassword) {
  // The closed port makes the call fail at once, so the text is built from an address that carried
  // a user name and password.
  const std::string host = "127.0.0.1:" + std::to_string(closed_port());
  auto r = run(fetch_desktop_state("http://ovik:s3cret@" + host + "/", token, quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verbindung zu http://" + host +
                           " fehlgeschlagen: error sending request for url (http://" + host +
                           "/api/v1/desktop/state)");

  // Nor those of a redirect target.
  const std::string state = "/api/v1/desktop/state";
  // The redirect points at the closed port with credentials. The failure names that target without
  // them, while the prefix still names the original base.
  svc.set_behavior("GET", state,
                   {.reply = Reply::redirect(302, "http://ovik:s3cret@" + host + "/x")});
  r = fetch(svc.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verbindung zu " + svc.base_url() +
                           " fehlgeschlagen: error sending request for url (http://" + host +
                           "/x)");
}

TEST(WithoutCredentials, CutsUserAndPasswordByTheParsersRule) {
  // The last "@" before the host ends the credentials ("u:p@q@host" keeps only "host").
  // Backslashes act as slashes after http:, an address with no slashes stays without them, and a
  // tab is dropped. An "@" in the path or query is not touched, and text that is no URL comes back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP://Ovik:Pw@Host:443/x", "HTTP://Host:443/x"},
      {"https://user@host", "https://host"},
      {"http://:pw@host/a?b#c", "http://host/a?b#c"},
      {"http://u:p@q@host/", "http://host/"},
      {"http:\\\\u:p@host\\x", "http:\\\\host\\x"},
      {"http:u:p@host", "http:host"},
      {"http:/\t/u:p@host", "http://host/"},
      {"http://host/a@b?c@d", "http://host/a@b?c@d"},
      {"http://host", "http://host"},
      {"no url", "no url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_credentials(in), out) << in;
}

// The body is cut or stalled after its first 40 bytes. A stall runs into the 5 s time-out, and
// both cases give the decode text, not a transport text.
TEST_F(HttpTest, BodyThatCannotBeReadGivesDecodeError) {
  const std::string path = "/api/v1/desktop/state";
  const std::string body = boost::json::serialize(testing::sample_desktop_state());
  const std::string decode = "Antwort konnte nicht gelesen werden: error decoding response body";
  for (Misbehave mode : {Misbehave::StallBody, Misbehave::CloseInBody}) {
    svc.set_behavior("GET", path, {.reply = Reply{200, body, {}}, .mode = mode, .body_bytes = 40});
    EXPECT_EQ(fetch(svc.base_url()).error(), decode);
  }
  // Not a DesktopState: a required key missing, or not JSON at all.
  auto broken = testing::sample_desktop_state();
  // Removing the required "user" key turns an otherwise valid day into a decode failure.
  broken.as_object().erase("user");
  svc.set_behavior("GET", path, {.reply = Reply::json(200, broken)});
  EXPECT_EQ(fetch(svc.base_url()).error(), decode);
  svc.set_behavior("GET", path, {.reply = Reply{200, "<html></html>", {}}});
  EXPECT_EQ(fetch(svc.base_url()).error(), decode);

  // A created project without client_name, although the service made it.
  svc.set_behavior(
      "POST", "/api/v1/projects",
      {.reply = Reply{201, R"({"project":{"id":5,"name":"N","is_billable":false}})", {}}});
  // The create call reads and checks its answer, so a project missing client_name fails to decode
  // even with a 201.
  EXPECT_EQ(run(create_project_request(svc.base_url(), token, "N", 11, false)).error(), decode);
  // A drop call does not read, so a stalled body is no failure.
  svc.set_behavior("", "/api/v1/time-entries/stop",
                   {.reply = Reply{200, body, {}}, .mode = Misbehave::StallBody});
  EXPECT_TRUE(run(stop_running_timer(svc.base_url(), token, quick())));
}

// The error body stalls or breaks after 3 bytes, so the message inside it never arrives. The text
// falls back to the status rules: the session text for 401, the HTTP status text for 503.
TEST_F(HttpTest, StalledErrorBodyFallsBackToFixedText) {
  svc.set_behavior("", "/api/v1/desktop/state",
                   {.reply = Reply{401, R"({"message":"never arrives"})", {}},
                    .mode = Misbehave::StallBody,
                    .body_bytes = 3});
  EXPECT_EQ(fetch(svc.base_url()).error(),
            "Sitzung abgelaufen oder ungültiges Token. Bitte neu verbinden.");
  svc.set_behavior("", "/api/v1/desktop/state",
                   {.reply = Reply{503, R"({"message":"never arrives"})", {}},
                    .mode = Misbehave::CloseInBody,
                    .body_bytes = 3});
  EXPECT_EQ(fetch(svc.base_url()).error(), "Server antwortete mit HTTP 503");
}

// About 33 MiB of "x" inside a message. The limit is not shown here; this body is larger than the
// client reads.
TEST_F(HttpTest, OversizedBodyIsTreatedAsUnreadable) {
  std::string huge = R"({"message":")" + std::string(33u * 1024u * 1024u, 'x') + R"("})";
  // Time enough to move 33 MB on a busy machine: the limit is what is tested.
  const HttpClientOptions patient{.timeout = 120s};
  svc.set_behavior("", "/api/v1/desktop/state", {.reply = Reply{200, huge, {}}});
  // On a success status the oversized body is a decode failure.
  EXPECT_EQ(fetch(svc.base_url(), token, patient).error(),
            "Antwort konnte nicht gelesen werden: error decoding response body");
  svc.set_behavior("", "/api/v1/desktop/state", {.reply = Reply{500, huge, {}}});
  // On an error status the unread body drops the server's message, leaving the HTTP status text.
  EXPECT_EQ(fetch(svc.base_url(), token, patient).error(), "Server antwortete mit HTTP 500");
}

// The test authority on disk, where OpenSSL's own defaults would find it: in the file
// SSL_CERT_FILE names and, under its hash name, in the folder SSL_CERT_DIR names.
class CaOnDisk {
 public:
  // The folder name carries the process id, so test processes running side by side do not share
  // one folder.
  explicit CaOnDisk(const std::string& pem)
      : dir_(std::filesystem::temp_directory_path() /
             ("ovik-test-ca-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char hash[16];
    // The file name is the subject hash as eight hex digits plus ".0", the naming OpenSSL's hashed
    // folder lookup uses. A PEM that does not parse gives hash 0.
    std::snprintf(hash, sizeof hash, "%08lx.0", cert ? X509_subject_name_hash(cert) : 0ul);
    X509_free(cert);
    BIO_free(bio);
    std::ofstream(dir_ / "ca.pem") << pem;
    std::ofstream(dir_ / hash) << pem;
    // Each variable goes through the EnvGuard member, so it is restored when the object is
    // destroyed; the folder is removed first, in the destructor body.
    env_.set("SSL_CERT_FILE", (dir_ / "ca.pem").string());
    env_.set("SSL_CERT_DIR", dir_.string());
    env_.set("CURL_CA_BUNDLE", (dir_ / "ca.pem").string());
  }
  ~CaOnDisk() { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
  EnvGuard env_;
};

// Only the roots handed over in memory count: the compiled-in public ones, or the
// test's own authority in their place. A file on disk never makes a server trusted.
TEST(HttpTls, CertificateIsCheckedAgainstRootsInMemoryOnly) {
  runtime::Runtime rt;
  FakeService tls(FakeServiceOptions{.tls = true});
  const std::string refused = "Verbindung zu " + tls.base_url() +
                              " fehlgeschlagen: error sending request for url (" + tls.base_url() +
                              "/api/v1/desktop/state)";
  {
    // While the authority sits on disk and every certificate variable points at it, the fetch is
    // still refused during the handshake. The service never logs a request.
    CaOnDisk on_disk(tls.certificate_pem());
    auto r = rt.block_on(fetch_desktop_state(tls.base_url(), token, quick()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    EXPECT_TRUE(tls.requests().empty());
  }
  HttpClientOptions trusting = quick();
  // Handing the same PEM over in memory is what makes the server trusted.
  trusting.root_certificates = RootStore::from_pem(tls.certificate_pem());
  auto ok = rt.block_on(fetch_desktop_state(tls.base_url(), token, trusting));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  EXPECT_EQ(tls.requests().size(), 1u);
}

// A proxy reached over TLS is checked against the same roots as a server.
TEST(HttpTls, HttpsProxyIsCheckedAgainstTheSameRoots) {
  runtime::Runtime rt;
  FakeService target;
  // This service only plays the TLS proxy: it takes no token and answers the proxied request
  // itself.
  FakeService proxy(FakeServiceOptions{.tls = true, .token = std::nullopt});
  EnvGuard env;
  for (const char* n :
       {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
    env.set(n, std::nullopt);
  // The scheme is read without regard to case, as curl reads it.
  env.set("HTTP_PROXY", "HTTPS" + proxy.base_url().substr(5));
  // Against the compiled-in roots the proxy's certificate is refused, so no request reaches it.
  auto refused = rt.block_on(fetch_desktop_state(target.base_url(), token, quick()));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(proxy.requests().empty());
  HttpClientOptions trusting = quick();
  trusting.root_certificates = RootStore::from_pem(proxy.certificate_pem());
  (void)rt.block_on(fetch_desktop_state(target.base_url(), token, trusting));
  ASSERT_EQ(proxy.requests().size(), 1u);
  // Through a proxy the target is sent in absolute form, with scheme and host; the target service
  // itself receives nothing.
  EXPECT_EQ(proxy.requests()[0].target, target.base_url() + "/api/v1/desktop/state");
  EXPECT_TRUE(target.requests().empty());
}

// Only the server's own authority makes it trusted: not another of the same name, nor
// a set that does not read whole, nor the compiled-in set; and a call trusted before on
// the same I/O thread leaves nothing of its roots to the next.
TEST(HttpTls, OnlyTheServersOwnAuthorityIsTrusted) {
  runtime::Runtime rt;
  FakeService tls(FakeServiceOptions{.tls = true});
  FakeService namesake(FakeServiceOptions{.tls = true});
  // A long time-out, so the failures below can come only from trust, not from a slow machine.
  HttpClientOptions trusting{.timeout = 60s};
  trusting.root_certificates = RootStore::from_pem(tls.certificate_pem());
  // A trusted call runs first, so the next calls show that its roots do not carry over to them.
  ASSERT_TRUE(rt.block_on(fetch_desktop_state(tls.base_url(), token, trusting)));
  tls.clear_requests();
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The five cases: none set (compiled-in), the other service's authority, text with no
  // certificate, an empty string, and the right authority followed by a block that does not
  // decode. Even the last is refused as a whole.
  for (const std::optional<std::string>& pem :
       {std::optional<std::string>(), std::optional(namesake.certificate_pem()),
        std::optional<std::string>("no certificate"), std::optional<std::string>(""),
        std::optional(tls.certificate_pem() + broken)}) {
    HttpClientOptions o{.timeout = 60s};
    if (pem) o.root_certificates = RootStore::from_pem(*pem);
    EXPECT_FALSE(rt.block_on(fetch_desktop_state(tls.base_url(), token, o)))
        << pem.value_or("compiled-in");
  }
  // Every refusal happens in the handshake, so none of them reaches the service's log.
  EXPECT_TRUE(tls.requests().empty());
}

runtime::Task<void> trusted_call(std::string base, HttpClientOptions options, std::atomic<int>& ok,
                                 std::atomic<int>& finished) {
  // The options are taken by value and moved into the call, so each task holds its own copy that
  // shares the one decoded store.
  auto op = fetch_desktop_state(std::move(base), token, std::move(options));
  if (co_await std::move(op)) ++ok;
  // Counted whatever the result, so the waiting loop in the test ends even on failures.
  ++finished;
}

// One decoded store serves many connections at once, on the I/O threads of two
// runtimes, and outlives the options it came in.
TEST(HttpTls, OneStoreServesManyConnectionsAtOnce) {
  FakeService tls(FakeServiceOptions{.tls = true});
  runtime::Runtime a, b;
  std::atomic<int> ok{0}, finished{0};
  // Sixteen calls on each of two runtimes, thirty-two at once.
  constexpr int per_runtime = 16;
  {
    // The options go out of scope right after spawning, while the calls are still running. Each
    // call keeps the store alive through its own copy.
    HttpClientOptions trusting{.timeout = 60s};
    trusting.root_certificates = RootStore::from_pem(tls.certificate_pem());
    for (int i = 0; i < per_runtime; ++i) {
      a.spawn(trusted_call(tls.base_url(), trusting, ok, finished));
      b.spawn(trusted_call(tls.base_url(), trusting, ok, finished));
    }
  }
  // Polls every 10 ms, at most 6000 times, which bounds the wait at about a minute.
  for (int i = 0; i < 6000 && finished < 2 * per_runtime; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finished.load(), 2 * per_runtime);
  EXPECT_EQ(ok.load(), 2 * per_runtime);
  EXPECT_EQ(tls.requests().size(), 2u * per_runtime);
}

// The compiled-in set is the Mozilla set of ca-certificates, every certificate whole,
// and the store the connections take holds each of them.
TEST(HttpTls, CompiledInRootsAreTheMozillaSet) {
  // The count of certificates that parse one after another from the compiled-in PEM must equal the
  // number of .crt files in the system folder, and the store built from it must hold that many
  // objects.
  const std::string_view pem = public_root_certificates();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t read = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++read;
    X509_free(cert);
  }
  BIO_free(bio);
  std::size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
    files += f.path().extension() == ".crt";
  // More than 100 files guards against comparing two empty counts.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(read, files);
  const auto& store = RootStore::public_roots();
  ASSERT_TRUE(store);
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store->get()))),
            files);
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpTest, RedirectsAreFollowedUpToTen) {
  const std::string state = "/api/v1/desktop/state";
  // Builds the chain: the state path redirects to /hop/1, /hop/k to /hop/k+1, and /hop/9 to
  // /final. That is ten redirects and eleven requests in all.
  for (int i = 1; i <= 10; ++i) {
    const std::string from = i == 1 ? state : "/hop/" + std::to_string(i - 1);
    svc.set_behavior(
        "GET", from,
        {.reply = Reply::redirect(302, i == 10 ? "/final" : "/hop/" + std::to_string(i))});
  }
  svc.set_behavior("GET", "/final", {.reply = Reply::json(200, testing::sample_desktop_state())});
  EXPECT_TRUE(fetch(svc.base_url()));
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 11u);
  // Every hop stays on the same host and port, so the token is still sent on the eleventh request.
  EXPECT_EQ(log.back().header("Authorization"), "Bearer test-token");

  // One more in a row is too many.
  svc.clear_requests();
  // /final now redirects once more, an eleventh redirect. The client stops with /final as the last
  // URL and never asks for /final2, so the log still holds eleven requests.
  svc.set_behavior("GET", "/final", {.reply = Reply::redirect(301, "/final2")});
  svc.set_behavior("GET", "/final2", {.reply = Reply::json(200, testing::sample_desktop_state())});
  auto r = fetch(svc.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Verbindung zu " + svc.base_url() +
                           " fehlgeschlagen: error following redirect for url (" + svc.base_url() +
                           "/final)");
  EXPECT_EQ(svc.requests().size(), 11u);
}

TEST_F(HttpTest, RedirectLoopAndUnusableTargetsFail) {
  const std::string state = "/api/v1/desktop/state";
  const std::string prefix =
      "Verbindung zu " + svc.base_url() + " fehlgeschlagen: error following redirect for url (";
  // The whole time-out: when it ends before the last head, the text says so (the
  // sending failed), and eleven exchanges can outlast a short one on a busy machine.
  const HttpClientOptions whole{};
  // A 307 to itself repeats until the redirect limit ends it; the text names the state URL.
  svc.set_behavior("GET", state, {.reply = Reply::redirect(307, state)});
  EXPECT_EQ(fetch(svc.base_url(), token, whole).error(), prefix + svc.base_url() + state + ")");
  // A target with another scheme, one that does not parse, and a script address each fail at once.
  // The text names the URL that answered with the redirect.
  for (std::string target : {"ftp://127.0.0.1/x", "http://[::1", "javascript:alert(1)"}) {
    SCOPED_TRACE(target);
    svc.set_behavior("GET", state, {.reply = Reply::redirect(302, target)});
    EXPECT_EQ(fetch(svc.base_url(), token, whole).error(), prefix + svc.base_url() + state + ")");
  }
}

TEST_F(HttpTest, RedirectMethodsAndBodies) {
  // A 307 repeats the POST with its body; the 303 that follows turns it into a GET with no body
  // and no Content-Type.
  svc.set_behavior("POST", "/api/v1/projects", {.reply = Reply::redirect(307, "/v2/projects")});
  svc.set_behavior("POST", "/v2/projects", {.reply = Reply::redirect(303, "/v2/created")});
  svc.set_behavior(
      "GET", "/v2/created",
      {.reply = Reply{200, R"({"project":[5,"N",null,null,11,"Nordlicht GmbH",true]})", {}}});
  auto r = run(create_project_request(svc.base_url(), token, "N", 11, true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->project.id, 5);
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, R"({"client_id":11,"is_billable":true,"name":"N"})");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].body, "");
  EXPECT_EQ(log[2].header("Content-Type"), std::nullopt);
}

// Authorization is sent only to the host and port the call began on. A redirect to another port
// drops it, and so does the same address under the name localhost. Accept and User-Agent still go
// along.
TEST_F(HttpTest, TokenStaysWithItsServerAcrossRedirects) {
  FakeService other(FakeServiceOptions{.token = std::nullopt});
  svc.set_behavior("GET", "/api/v1/desktop/state",
                   {.reply = Reply::redirect(302, other.base_url() + "/api/v1/desktop/state")});
  EXPECT_TRUE(fetch(svc.base_url()));
  auto log = other.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[0].header("Accept"), "application/json");
  EXPECT_EQ(log[0].header("User-Agent"), "OvikBar/0.4.0");
  // And the same host by another name is another host too.
  svc.clear_requests();
  other.clear_requests();
  svc.set_behavior(
      "GET", "/api/v1/desktop/state",
      {.reply = Reply::redirect(302, "http://localhost:" + std::to_string(svc.port()) + "/back")});
  svc.set_behavior("GET", "/back", {.reply = Reply::json(200, testing::sample_desktop_state())});
  EXPECT_TRUE(fetch(svc.base_url()));
  ASSERT_EQ(svc.requests().size(), 2u);
  EXPECT_EQ(svc.requests()[1].header("Authorization"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Proxies from the environment only

TEST_F(HttpTest, ProxyComesFromTheEnvironment) {
  FakeService proxy(FakeServiceOptions{.token = std::nullopt});
  const std::string proxy_url = proxy.base_url();
  const std::string target = svc.base_url() + "/api/v1/desktop/state";
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                         "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  };
  // Each case starts from all eight variables cleared. HTTPS_PROXY does not apply to an http
  // target. NO_PROXY or no_proxy naming the host makes the call direct.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"HTTP_PROXY", proxy_url}}, true},
      {{{"http_proxy", proxy_url}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      {{{"all_proxy", proxy_url}}, true},
      {{{"HTTPS_PROXY", proxy_url}}, false},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy_url}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      // A value that is no usable proxy URL is passed over: direct, or the next one.
      {{{"HTTP_PROXY", "foo bar"}}, false},
      {{{"http_proxy", "http://[bad"}}, false},
      {{{"ALL_PROXY", "ftp://127.0.0.1:1"}}, false},
      {{{"HTTP_PROXY", "http://"}, {"ALL_PROXY", proxy_url}}, true},
      {{{"HTTP_PROXY", proxy_url.substr(7)}}, true},
  };
  for (const auto& c : cases) {
    // The guard lives inside the loop, so each case's variables are undone before the next case
    // starts.
    EnvGuard env;
    for (const char* n : names) env.set(n, std::nullopt);
    std::string label;
    for (const auto& [k, v] : c.env) {
      env.set(k, v);
      label += std::string(k) + " ";
    }
    SCOPED_TRACE(label);
    svc.clear_requests();
    proxy.clear_requests();
    auto r = fetch(svc.base_url());
    // Through the proxy the result is not checked, only where the request went; the proxy answers
    // it in place of the service.
    if (c.via_proxy) {
      ASSERT_EQ(proxy.requests().size(), 1u);
      EXPECT_EQ(proxy.requests()[0].target, target);
      EXPECT_TRUE(svc.requests().empty());
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(proxy.requests().empty());
      EXPECT_EQ(svc.requests().size(), 1u);
    }
  }
}

// ---------------------------------------------------------------------------
// The calls against the service's day

TEST_F(HttpTest, CallsChangeTheServicesDay) {
  const std::string base = svc.base_url();
  // The service's day changes with each call. The start shows up as the running entry, and a
  // second stop fails with the service's own message.
  ASSERT_TRUE(run(start_timer_request(base, token, "Review", 101, {"ops"})));
  auto s = fetch(base);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->running.has_value());
  EXPECT_EQ(s->running->project_id, 101);
  EXPECT_EQ(s->running->description, std::optional<std::string>("Review"));
  EXPECT_EQ(s->running->tags, std::vector<std::string>{"ops"});
  ASSERT_TRUE(run(stop_running_timer(base, token)));
  EXPECT_FALSE(fetch(base)->running.has_value());
  EXPECT_EQ(run(stop_running_timer(base, token)).error(), "Es läuft kein Timer.");

  // Setting the duration to "2:00" becomes 7200 seconds, and project 102 shows under its name.
  ASSERT_TRUE(run(update_entry_request(base, token, 501, 102, "Neu", "2:00")));
  ASSERT_TRUE(run(delete_entry_request(base, token, 502)));
  // Deleting 502 a second time gets the service's not-found message.
  EXPECT_EQ(run(delete_entry_request(base, token, 502)).error(), "Eintrag nicht gefunden.");
  s = fetch(base);
  ASSERT_TRUE(s);
  const DesktopEntry* edited = nullptr;
  for (const auto& e : s->today_entries) {
    EXPECT_NE(e.id, 502);
    if (e.id == 501) edited = &e;
  }
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->duration_seconds, 7200);
  EXPECT_EQ(edited->project_name, "Buchhaltung");

  ASSERT_TRUE(run(accept_signal_request(base, token, 901, std::nullopt)));
  ASSERT_TRUE(run(dismiss_signal_request(base, token, 902)));
  EXPECT_TRUE(fetch(base)->pending_signals.empty());

  auto project = run(create_project_request(base, token, " Relaunch 2 ", 11, true));
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->project.name, "Relaunch 2");
  EXPECT_EQ(project->project.client_id, std::optional<std::int64_t>(11));
  // A name of only spaces is trimmed to empty and sent anyway; the message is the service's
  // refusal.
  EXPECT_EQ(run(create_project_request(base, token, "   ", 11, true)).error(),
            "Der Name ist erforderlich.");

  // Switching the workspace answers the new day directly: the second workspace has no entries
  // today, and switching back restores the first one's entries.
  auto other = run(switch_workspace_request(base, token, 2));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->workspace.name, "Privat");
  EXPECT_TRUE(other->today_entries.empty());
  auto back = run(switch_workspace_request(base, token, 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->workspace.name, "Rendamo");
  EXPECT_FALSE(back->today_entries.empty());
}

// One client, several requests in a row, as the browser sign-in sends them: the
// connection is reused and its descriptor handed back and forth.
runtime::Task<int> sequential_requests(std::string base, int n) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // The client is built on the coroutine's own executor and used for every request in the loop. -1
  // marks a client that could not be built.
  Result<HttpClient> client = build_http_client(ex);
  if (!client) co_return -1;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    ServiceRequest request;
    // Odd requests are tokenless POSTs to /oauth/register with a JSON body; even ones are
    // authorized GETs of the state. Both are read as a DesktopState.
    request.method = i % 2 ? Method::Post : Method::Get;
    request.path = i % 2 ? "/oauth/register" : "/api/v1/desktop/state";
    request.token = i % 2 ? std::nullopt : std::optional<std::string>(token);
    if (i % 2) request.body = json::Value::Object{{"client_name", "Ovik Bar"}};
    request.failure_prefix = "OAuth-Registrierung fehlgeschlagen: ";
    auto op = send_service_request(
        *client, base, std::move(request),
        ReadAs<DesktopState>{"Ungültige OAuth-Antwort: ", &read_desktop_state});
    Result<DesktopState> r = co_await std::move(op);
    if (r) ++ok;
  }
  co_return ok;
}

TEST_F(HttpTest, OneClientSendsSeveralRequests) {
  // This route answers a day, so the one DesktopState reader serves both kinds of request.
  svc.add_route("POST", "/oauth/register", [](testing::Context&) {
    return Reply::json(201, testing::sample_desktop_state());
  });
  EXPECT_EQ(run(sequential_requests(svc.base_url(), 40)), 40);
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 40u);
  // The POST goes without Authorization, although the GET before it on the same client carried
  // one.
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[1].body, R"({"client_name":"Ovik Bar"})");
}

// ---------------------------------------------------------------------------
// Concurrency: waiting requests hold no thread

runtime::Task<void> fetch_into(std::string base, std::atomic<int>& ok, std::atomic<int>& done) {
  // Default options: the full client time-out, well past the 1 s delay.
  auto op = fetch_desktop_state(std::move(base), token);
  auto r = co_await std::move(op);
  if (r) ++ok;
  ++done;
}

TEST_F(HttpTest, HundredRequestsInFlightOnTwoWorkers) {
  // Each answer waits 1 s. On two workers, a hundred calls can finish near 1 s only if waiting
  // requests hold no worker.
  svc.set_behavior("GET", "/api/v1/desktop/state", {.delay = 1s});
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) rt.spawn(fetch_into(svc.base_url(), ok, done));
  // Sequentially these would take 100 s; in flight together they finish near 1 s.
  for (int i = 0; i < 600 && done < 100; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(ok.load(), 100);
}

// Every client's requests go through the one curl multi handle of the I/O thread,
// started by whichever worker runs the call: quick calls, calls that time out, and calls
// dropped while their body is still coming, all at once on four workers.
struct Tally {
  // finished counts every call, so the wait ends. ok counts the quick calls with the right day
  // plus the dropped calls; timed_out counts the stalled calls with the expected text.
  std::atomic<int> ok{0}, timed_out{0}, finished{0};
};

// Each quick call has a day of its own, named after the call.
std::string quick_name(int i) {
  return "Arbeitsbereich " + std::to_string(i);
}

runtime::Task<void> quick_call(std::string base, int i, Tally& tally) {
  auto op = fetch_desktop_state(base + "/quick/" + std::to_string(i), token);
  Result<DesktopState> r = co_await std::move(op);
  // Comparing the workspace name shows that the call got its own answer, not that of a call
  // running beside it.
  if (r && r->workspace.name == quick_name(i)) ++tally.ok;
  ++tally.finished;
}

runtime::Task<void> stalled_call(std::string base, Tally& tally) {
  // The quick() options make these calls run into the 5 s time-out.
  auto op = fetch_desktop_state(base + "/stall", token, quick());
  Result<DesktopState> r = co_await std::move(op);
  const std::string expected = "Verbindung zu " + base +
                               "/stall fehlgeschlagen: error sending request for url (" + base +
                               "/stall/api/v1/desktop/state)";
  if (!r && r.error() == expected) ++tally.timed_out;
  ++tally.finished;
}

runtime::Task<void> dropped_call(std::string base, Tally& tally) {
  auto op = stop_running_timer(base + "/cut", token);
  // Stop reads no body, so an answer whose body stalls after 10 bytes still counts as a success.
  if (co_await std::move(op)) ++tally.ok;
  ++tally.finished;
}

TEST(HttpSharedIoThread, CallsOfManyWorkersAtOnceEachGetTheirOwnAnswer) {
  FakeService svc;
  const std::string base = svc.base_url();
  svc.set_behavior("GET", "/stall/api/v1/desktop/state", {.mode = Misbehave::NoAnswer});
  svc.set_behavior("", "/cut/api/v1/time-entries/stop",
                   {.reply = Reply{200, std::string(4096, 'x'), {}},
                    .mode = Misbehave::StallBody,
                    .body_bytes = 10});
  constexpr int quick_calls = 120, stalled = 10, dropped = 10;
  for (int i = 0; i < quick_calls; ++i) {
    boost::json::value day = testing::sample_desktop_state();
    day.as_object()["workspace"].as_object()["name"] = quick_name(i);
    svc.set_behavior("GET", "/quick/" + std::to_string(i) + "/api/v1/desktop/state",
                     {.reply = Reply::json(200, day)});
  }
  Tally tally;
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  for (int i = 0; i < stalled; ++i) rt.spawn(stalled_call(base, tally));
  for (int i = 0; i < quick_calls; ++i) {
    rt.spawn(quick_call(base, i, tally));
    // A dropped call is spawned at i = 0, 12, 24, …, 108: i / 12 < 10 allows exactly ten of them,
    // interleaved with the quick calls.
    if (i % 12 == 0 && i / 12 < dropped) rt.spawn(dropped_call(base, tally));
  }
  const int all = quick_calls + stalled + dropped;
  // At most 3000 polls of 10 ms, about 30 s.
  for (int i = 0; i < 3000 && tally.finished < all; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tally.finished.load(), all);
  EXPECT_EQ(tally.ok.load(), quick_calls + dropped);
  EXPECT_EQ(tally.timed_out.load(), stalled);
  // And the I/O thread goes on serving.
  EXPECT_TRUE(rt.block_on(fetch_desktop_state(base, token)));
}

// A client's connection that failed (no answer, cut off in the body) is not taken for
// its next request.
runtime::Task<std::vector<std::string>> one_client_through_failures(std::string base) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // Built with the quick options, so the stalled request fails after 5 s instead of the full
  // time-out.
  Result<HttpClient> client = build_http_client(ex, quick());
  std::vector<std::string> outcomes;
  if (!client) co_return outcomes;
  for (const char* prefix : {"", "/stall", "", "/cut", ""}) {
    ServiceRequest request;
    request.path = std::string(prefix) + "/api/v1/desktop/state";
    request.token = token;
    request.failure_prefix = "send: ";
    auto op = send_service_request(*client, base, std::move(request),
                                   ReadAs<DesktopState>{"read: ", &read_desktop_state});
    Result<DesktopState> r = co_await std::move(op);
    // Keeps only the prefix before the first colon, "send" or "read", so the test sees which stage
    // failed.
    outcomes.push_back(r ? "ok" : r.error().substr(0, r.error().find(':')));
  }
  co_return outcomes;
}

TEST_F(HttpTest, AClientGoesOnAfterAFailedConnection) {
  svc.set_behavior("GET", "/stall/api/v1/desktop/state", {.mode = Misbehave::NoAnswer});
  svc.set_behavior("GET", "/cut/api/v1/desktop/state",
                   {.reply = Reply::json(200, testing::sample_desktop_state()),
                    .mode = Misbehave::CloseInBody,
                    .body_bytes = 20});
  EXPECT_EQ(run(one_client_through_failures(svc.base_url())),
            (std::vector<std::string>{"ok", "send", "ok", "read", "ok"}));
}

// A keep-alive server that answers every request with the built-in day and counts the
// connections it accepted.
class ConnectionCountingServer {
 public:
  ConnectionCountingServer() {
    // The accept loop is spawned before the thread starts running the context, so accepting begins
    // as soon as run() is called.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectionCountingServer() {
    // Stopping the context ends the accept loop and every open connection; the join waits for the
    // thread before the members go.
    io_.stop();
    thread_.join();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return accepted_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  // Each connection is served in its own detached coroutine, so connections are handled side by
  // side.
  runtime::Task<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      ++accepted_;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  static runtime::Task<void> serve(tcp::socket socket) {
    // Every request on the connection gets the same day with an exact Content-Length, so the
    // connection can stay open for the next request.
    const std::string day = boost::json::serialize(testing::sample_desktop_state());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(day.size()) + "\r\n\r\n" + day;
    std::string in;
    auto as_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      // Reads at least up to the blank line that ends a head; n counts up to and including it.
      auto [ec, n] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(in),
                                                            "\r\n\r\n", as_tuple);
      if (ec) co_return;
      // A body, if any, is read and left unanswered to.
      std::size_t length = 0;
      std::string head = in.substr(0, n);
      // The head is searched in a lowercase copy, so a header written in any case is found.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 15));
      // Reads only the body bytes that are still missing after what came in with the head.
      if (in.size() < n + length) {
        auto [rec, rn] = co_await boost::asio::async_read(
            socket, boost::asio::dynamic_buffer(in),
            boost::asio::transfer_exactly(n + length - in.size()), as_tuple);
        if (rec) co_return;
      }
      // Drops exactly one request, head and body, from the buffer and keeps any bytes of the next
      // one.
      in.erase(0, n + length);
      auto [wec, wn] =
          co_await boost::asio::async_write(socket, boost::asio::buffer(answer), as_tuple);
      if (wec) co_return;
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// All clients share one multi handle, yet no connection passes from one operation to the
// next, while one client's requests keep theirs.
TEST_F(HttpTest, ConnectionsStayWithTheirClient) {
  ConnectionCountingServer server;
  // Three separate fetches build three clients, and each opens its own connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(server.base_url()));
  EXPECT_EQ(server.connections(), 3);
  // One client's four requests reuse a single connection, so the count rises by one.
  EXPECT_EQ(run(sequential_requests(server.base_url(), 4)), 4);
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpShutdown, RuntimeEndsWithRequestsInFlight) {
  FakeService svc;
  // The fetches never get an answer and the stops' bodies stall after 10 bytes, so all twenty
  // requests are still open when the runtime goes.
  svc.set_behavior("GET", "/api/v1/desktop/state", {.mode = Misbehave::NoAnswer});
  svc.set_behavior("", "/api/v1/time-entries/stop",
                   {.reply = Reply{200, std::string(4096, 'x'), {}},
                    .mode = Misbehave::StallBody,
                    .body_bytes = 10});
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    for (int i = 0; i < 10; ++i) rt.spawn(fetch_into(svc.base_url(), ok, done));
    for (int i = 0; i < 10; ++i) rt.spawn(stop_running_timer(svc.base_url(), token));
    // Waits until the service has logged all twenty, so each request is on the wire before the
    // runtime is destroyed.
    for (int i = 0; i < 3000 && svc.requests().size() < 20; ++i) std::this_thread::sleep_for(10ms);
  }  // destroyed with every request still waiting
  // No fetch task got to count itself done: destroying the runtime returns with all of them still
  // waiting.
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(svc.requests().size(), 20u);
}

// ---------------------------------------------------------------------------
// The fake service as a program, as the end-to-end tests run it

TEST(FakeServiceProgram, ServesAStateFileWithItsToken) {
  // The folder name carries the process id, so parallel test processes do not share one state
  // file.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ovik-fake-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto state = testing::sample_desktop_state();
  state.as_object()["workspace"].as_object()["name"] = "Aus Datei";
  std::ofstream(dir / "state.json") << boost::json::serialize(state);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's standard output goes into the pipe, and the child does not keep the read end.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string state_path = (dir / "state.json").string();
  // Port 0 lets the program pick a free port; it names the address it chose in its first output
  // line.
  std::vector<std::string> args = {FAKE_SERVICE_PROGRAM, "--port",  "0",         "--state",
                                   state_path,           "--token", "file-token"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, FAKE_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  // Reads one byte at a time up to the first newline, so nothing past the first line is taken from
  // the pipe.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "listening on ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string base = line.substr(prefix.size());

  runtime::Runtime rt;
  auto ok = rt.block_on(fetch_desktop_state(base, "file-token", quick()));
  // The program accepts only the token it was started with, so the test token is refused with the
  // service's own message.
  auto refused = rt.block_on(fetch_desktop_state(base, "test-token", quick()));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->workspace.name, "Aus Datei");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unauthenticated.");
  // SIGTERM must end the program with exit status 0, not by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ovik::http
