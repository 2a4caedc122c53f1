/*
 * Drives obtain_oauth_grant end to end against a fake service whose OAuth routes come from
 * install_oauth_routes. A test browser follows the authorize URL over real sockets back to the
 * sign-in's loopback listener. The SignIn fixture gives each test its own runtime, service, fake
 * OAuth state and Browser. sign_in blocks on the runtime, while the concurrent tests spawn the
 * coroutine and wait on futures. The tests check the authorize pairs, the exact register and token
 * bodies, each failure's message, that the listener port is released, that foreign or idle clients
 * neither decide nor delay the wait, and which owner lookups stay open, with HeldBrowser letting a
 * test choose when each browser comes back.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/oauth/sign_in.hpp"
#include "fake_oauth.hpp"
#include "fake_service.hpp"
#include "sandbox.hpp"
#include "url/url.hpp"

namespace ovik::oauth {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// The sign-in's opener hands the URL to the test browser.
class Browser {
 public:
  // The late-failure callback is dropped, so this browser never reports a failure after opening;
  // it only records the URL and has it visited.
  UrlOpener opener() {
    return [this](const std::string& url, std::function<void(std::string)>) -> Result<void> {
      // The visit follows redirects, so the fake authorize step sends it on to the listener's
      // callback with a code and state.
      visits.open(url);
      return {};
    };
  }
  std::vector<std::string> opened() const { return visits.opened(); }

 private:
  testing::TestBrowser visits;
};

class SignIn : public ::testing::Test {
 protected:
  // Runs one sign-in to completion on the fixture's runtime; a deadline shorter than the 20 s
  // default lets a test reach the timeout path.
  Result<OAuthGrant> sign_in(const std::string& server_url, UrlOpener opener,
                             std::chrono::milliseconds deadline = 20s) {
    return rt.block_on(obtain_oauth_grant(server_url, std::move(opener), deadline));
  }
  // Copies the service's recorded requests whose path matches exactly, in recorded order.
  std::vector<testing::RecordedRequest> requests_to(std::string_view path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  runtime::Runtime rt;
  FakeService service;
  // Declared after service because install_oauth_routes adds routes to it during construction.
  testing::FakeOAuth oauth = testing::install_oauth_routes(service);
  Browser browser;
};

TEST_F(SignIn, RunsTheWholeFlowOverRealSockets) {
  // A leading blank and a trailing "// " are given; the server_address check below shows both are
  // stripped from the stored address.
  auto grant = sign_in(" " + service.base_url() + "// ", browser.opener());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->access_token, "oauth-access-token");
  EXPECT_EQ(grant->server_address, service.base_url());

  ASSERT_EQ(browser.opened().size(), 1u);
  auto authorize = parse_url(browser.opened()[0]);
  ASSERT_TRUE(authorize);
  EXPECT_EQ(authorize->pathname(), "/oauth/authorize");
  const auto pairs = form_urlencoded_parse(authorize->query().value_or(""));
  ASSERT_EQ(pairs.size(), 7u);
  const char* keys[] = {"client_id",      "redirect_uri",          "response_type",
                        "code_challenge", "code_challenge_method", "state",
                        "scope"};
  // Order matters: each key is compared by index, so a reordered query fails even with the same
  // pairs.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(pairs[i].first, keys[i]);
  const std::string redirect = pairs[1].second;
  // rfind at position 0 tests that the redirect starts with the loopback prefix; the port after it
  // differs per run.
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
  // In the raw URL the redirect is percent-encoded, ':' as %3A and '/' as %2F.
  EXPECT_NE(browser.opened()[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_EQ(pairs[5].second.size(), 32u);

  const auto reg = requests_to("/oauth/register");
  ASSERT_EQ(reg.size(), 1u);
  // Compared byte for byte, so key order and the absence of whitespace are checked; the registered
  // redirect URI must equal the one in the authorize URL.
  EXPECT_EQ(reg[0].body,
            R"j({"client_name":"Ovik Bar (Windows)","redirect_uris":[")j" + redirect + R"j("]})j");
  EXPECT_FALSE(reg[0].header("Authorization"));
  EXPECT_EQ(reg[0].header("Accept"), "application/json");
  EXPECT_EQ(reg[0].header("Content-Type"), "application/json");

  const auto token = requests_to("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_FALSE(token[0].header("Authorization"));
  // Members in byte order of their keys; the verifier is 43 characters.
  const std::string& body = token[0].body;
  // The fake issues codes as "code-" plus a counter, so only the prefix up to the counter is
  // fixed.
  EXPECT_EQ(body.rfind(R"({"client_id":")" + pairs[0].second + R"(","code":"code-)", 0), 0u);
  const auto v = body.find(R"("code_verifier":")");
  ASSERT_NE(v, std::string::npos);
  // 17 is the length of "code_verifier":" and 43 the verifier's, so the substring begins at the
  // verifier's closing quote; with v = 100 it starts at 160.
  EXPECT_EQ(body.substr(v + 17 + 43),
            R"(","grant_type":"authorization_code","redirect_uri":")" + redirect + R"("})");
  // The fake counts only accepted exchanges, so 1 shows its S256 check of the verifier passed.
  EXPECT_EQ(oauth.exchanges(), 1);
}

// Each case starts from cleared behaviors and no denial, so one case's setup cannot leak into the
// next; browser_opened tells whether the failure comes before or after the browser step.
TEST_F(SignIn, EachFailureGivesItsMessage) {
  using testing::Behavior;
  using testing::Reply;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string server_url;  // "" = the service
    std::string message;
    bool browser_opened;
  } cases[] = {
      {"blank address", [] {}, "   ", "Ungültige Server-URL.", false},
      {"other scheme", [] {}, "ftp://127.0.0.1",
       "Server-URL muss mit https:// oder http:// beginnen.", false},
      {"registration without client_id",
       [&] {
         // A 201 with an empty object lacks client_id, which the sign-in reports as a decode
         // error.
         service.set_behavior("POST", "/oauth/register",
                              {.reply = Reply::json(201, boost::json::object{})});
       },
       "", "Ungültige OAuth-Antwort: error decoding response body", false},
      {"registration refused",
       [&] {
         // The refusal's message text reaches the caller unchanged.
         service.set_behavior("POST", "/oauth/register",
                              {.reply = Reply::message(403, "Registrierung gesperrt")});
       },
       "", "Registrierung gesperrt", false},
      {"user denies", [&] { oauth.deny(true); }, "", "Anmeldung abgebrochen (access_denied).",
       true},
      {"exchange refused",
       [&] {
         // The error_description of a 400 token answer becomes the whole message.
         service.set_behavior(
             "POST", "/oauth/token",
             {.reply =
                  Reply::json(400, boost::json::object{{"error_description", "Code abgelaufen"}})});
       },
       "", "Code abgelaufen", true},
      {"token answer without token",
       [&] {
         // An answer with token_type but no access_token fails to decode.
         service.set_behavior(
             "POST", "/oauth/token",
             {.reply = Reply::json(200, boost::json::object{{"token_type", "Bearer"}})});
       },
       "", "Token-Antwort ungültig: error decoding response body", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes overrides from earlier cases; the installed OAuth routes stay.
    service.clear_behaviors();
    oauth.deny(false);
    c.arrange();
    // A fresh Browser per case, so opened() counts only this case's openings.
    Browser local;
    auto grant = sign_in(c.server_url.empty() ? service.base_url() : c.server_url, local.opener());
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error(), c.message);
    // Failures up to and including registration must leave the browser unopened; denial and
    // exchange failures happen after it.
    EXPECT_EQ(local.opened().size(), c.browser_opened ? 1u : 0u);
  }
}

TEST_F(SignIn, StoredAddressKeepsABlankBeforeTrailingSlashes) {
  auto grant = sign_in(service.base_url() + " /", browser.opener());
  ASSERT_TRUE(grant) << grant.error();
  // The slash is dropped but the blank before it is kept, and the sign-in still completes against
  // that address.
  EXPECT_EQ(grant->server_address, service.base_url() + " ");
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);
}

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed on a failed connect so repeated probes do not leak.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True only if something still accepts on the port; the probe connection is closed at once.
bool port_accepts(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST_F(SignIn, FailedRegistrationReleasesTheListener) {
  service.set_behavior("POST", "/oauth/register",
                       {.reply = testing::Reply::json(201, boost::json::object{})});
  EXPECT_FALSE(sign_in(service.base_url(), browser.opener()));
  EXPECT_TRUE(browser.opened().empty());
  // The registration named the listener's port in its redirect URI.
  const auto reg = requests_to("/oauth/register");
  ASSERT_EQ(reg.size(), 1u);
  const auto at = reg[0].body.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::stoi(reg[0].body.substr(at + 10)));
  // A refused connect shows the listener was closed before sign_in returned.
  EXPECT_FALSE(port_accepts(port));
}

TEST_F(SignIn, NoResponseFromTheServiceNamesTheStep) {
  testing::Behavior close_early;
  // CloseEarly drops the connection without an answer; the message names the registration step and
  // its URL.
  close_early.mode = testing::Misbehave::CloseEarly;
  service.set_behavior("POST", "/oauth/register", close_early);
  auto grant = sign_in(service.base_url(), browser.opener());
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), "OAuth-Registrierung fehlgeschlagen: error sending request for url (" +
                               service.base_url() + "/oauth/register)");
}

TEST_F(SignIn, OpenerFailureAndWaitTimeOut) {
  // The opener fails synchronously, and its text is prefixed to the message.
  auto refused = sign_in(service.base_url(),
                         [](const std::string&, std::function<void(std::string)>) -> Result<void> {
                           return fail("kein Browser");
                         });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Browser konnte nicht geöffnet werden: kein Browser");

  // The opener succeeds but nothing visits the callback, so the 300 ms deadline ends the wait; the
  // expected text stays "3 Min." whatever deadline is passed.
  auto silent = sign_in(
      service.base_url(),
      [](const std::string&, std::function<void(std::string)>) -> Result<void> { return {}; },
      300ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
}

// Confined desktops refuse netlink sockets, and the wait then reads the owners of sockets
// from /proc/net/tcp; where it cannot tell them at all, the sign-in ends before anything
// is registered or opened.
TEST_F(SignIn, WhereNetlinkSocketsAreRefused) {
  ASSERT_TRUE(testing::run_with_netlink_refused([&] {
    // A runtime of its own, built inside the confined body rather than the fixture's.
    runtime::Runtime confined;
    auto grant = confined.block_on(obtain_oauth_grant(service.base_url(), browser.opener(), 20s));
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(grant->access_token, "oauth-access-token");
  }));
  EXPECT_EQ(browser.opened().size(), 1u);

  Browser unopened;
  ASSERT_TRUE(testing::run_with_netlink_refused(
      [&] {
        runtime::Runtime confined;
        auto grant =
            confined.block_on(obtain_oauth_grant(service.base_url(), unopened.opener(), 20s));
        ASSERT_FALSE(grant);
        EXPECT_EQ(grant.error(), "Callback-Listener-Fehler: Operation not permitted (os error 1)");
      },
      /*files=*/true));
  EXPECT_TRUE(unopened.opened().empty());
  // Still 1 from the first run, so the second registered nothing.
  EXPECT_EQ(oauth.registrations(), 1);
}

// Both get the same token from the fake; two registrations and two exchanges show each sign-in
// used its own client and code.
TEST_F(SignIn, TwoSignInsAtOnceEachGetTheirOwnToken) {
  Browser other;
  oauth.set_access_token("shared-token");
  auto first = boost::asio::co_spawn(rt.executor(),
                                     obtain_oauth_grant(service.base_url(), browser.opener(), 20s),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt.executor(),
                                      obtain_oauth_grant(service.base_url(), other.opener(), 20s),
                                      boost::asio::use_future);
  // Both coroutines already run on the executor; get only waits for each result.
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(oauth.registrations(), 2);
  EXPECT_EQ(oauth.exchanges(), 2);
}

// Keeps the authorize URLs that sign-ins open, in the order they were opened, so that
// the test decides when the browser comes back.
class HeldBrowser {
 public:
  struct Opened {
    std::size_t sign_in;
    std::string url;
  };
  // The index tags each opening so a test can map the order of openings back to that sign-in's
  // future.
  UrlOpener opener(std::size_t sign_in = 0) {
    return
        [this, sign_in](const std::string& url, std::function<void(std::string)>) -> Result<void> {
          std::lock_guard lock(mutex_);
          opened_.push_back({sign_in, url});
          changed_.notify_all();
          return {};
        };
  }
  // The first `n` openings, once they have happened.
  std::vector<Opened> await_opened(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On a 60 s timeout a failure is recorded but what was opened is still returned, so callers
    // using at() throw instead of reading past the end.
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return opened_.size() >= n; }));
    return opened_;
  }
  // The only place a held URL is visited, so the test decides when each callback arrives.
  void come_back(const std::string& url) { visits_.open(url); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Opened> opened_;
  testing::TestBrowser visits_;
};

using Grant = std::future<Result<OAuthGrant>>;

// The future lets the test thread wait or poll while the runtime's threads run the sign-in with a
// 60 s deadline.
Grant start_sign_in(runtime::Runtime& rt, const std::string& base, UrlOpener opener) {
  return boost::asio::co_spawn(rt.executor(), obtain_oauth_grant(base, std::move(opener), 60s),
                               boost::asio::use_future);
}

// Returns the port of the redirect_uri pair in the authorize query, or 0 with a recorded failure
// if there is none.
std::uint16_t redirect_port(const std::string& authorize_url) {
  auto url = parse_url(authorize_url);
  EXPECT_TRUE(url);
  for (auto& [key, value] : form_urlencoded_parse(url->query().value_or(""))) {
    if (key == "redirect_uri")
      return static_cast<std::uint16_t>(std::stoi(parse_url(value)->port()));
  }
  ADD_FAILURE() << "no redirect_uri in " << authorize_url;
  return 0;
}

// Reads until the peer closes, so the whole answer is returned only once the listener closes the
// connection after answering.
std::string send_and_read(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  ::close(fd);
  return answer;
}

// The browser's starter fails after the wait began (xdg-open with a browser that gives
// up): the wait ends at once with the opener's message, an idle client open or not,
// and the port is free again.
TEST_F(SignIn, ABrowserThatFailsLateEndsTheWait) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string authorize;
  std::function<void(std::string)> late_failure;
  Grant grant = start_sign_in(
      rt, service.base_url(),
      [&](const std::string& url, std::function<void(std::string)> failed) -> Result<void> {
        std::lock_guard lock(mutex);
        authorize = url;
        // The failure callback is kept and called later, after the opener has already reported
        // success.
        late_failure = std::move(failed);
        changed.notify_all();
        return {};
      });
  {
    std::unique_lock lock(mutex);
    // The opener has run, so the listener is already waiting.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !authorize.empty(); }));
  }
  const std::uint16_t port = redirect_port(authorize);
  // Waiting: the listener takes connections.
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  // Called from another thread as a browser starter would; join waits only for the call, not for
  // the sign-in.
  std::thread([failed = late_failure] { failed("xdg-open ended with status 4"); }).join();
  ASSERT_EQ(grant.wait_for(30s), std::future_status::ready) << "the wait went on";
  auto result = grant.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Browser konnte nicht geöffnet werden: xdg-open ended with status 4");
  // The listener is closed even though the idle connection was still open.
  EXPECT_FALSE(port_accepts(port));
  ::close(idle);
}

TEST_F(SignIn, OnlyItsOwnBrowserDecidesAndIdleClientsHoldNothingUp) {
  HeldBrowser held;
  Grant grant = start_sign_in(rt, service.base_url(), held.opener());
  const std::string url = held.await_opened(1).at(0).url;
  const std::uint16_t port = redirect_port(url);

  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x00, 0xa5, 0x01, 0x00, 0x00, 0xa1,
                                 0x03, 0x03, 0x5e, 0x20, 0x8a, 0x5c, 0xff, 0xfe, 0x00};
  // None of these may decide the sign-in: a wrong state, an error without this sign-in's state, a
  // malformed target, and the raw bytes above; each gets a bare 404.
  const std::string hostile[] = {
      "GET /callback?code=X&state=WRONG HTTP/1.1\r\n\r\n",
      "GET /callback?error=access_denied HTTP/1.1\r\n\r\n",
      "GET :nonsense HTTP/1.1\r\n\r\n",
      std::string(reinterpret_cast<const char*>(hello), sizeof hello),
  };
  for (const std::string& request : hostile) {
    EXPECT_EQ(send_and_read(port, request), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        << request;
  }
  std::vector<int> idle;
  // Five connections that never send, so they could only delay the wait by being read.
  for (int i = 0; i < 5; ++i) idle.push_back(connect_to(port));

  // Timed from the real callback, so only the delay after it counts.
  const auto back = std::chrono::steady_clock::now();
  held.come_back(url);
  auto result = grant.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->access_token, "oauth-access-token");
  // Far below the five seconds that one idle client's read limit takes.
  EXPECT_LT(std::chrono::steady_clock::now() - back, 4s);
  // The idle clients were closed when the wait ended, never answered after their limit.
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    char byte;
    // recv returning 0 means the listener closed the connection without sending anything.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

// What the process holds open to look up the owners of sockets: sock_diag netlink
// sockets and the kernel's TCP tables, each as its descriptor's link names it.
std::multiset<std::string> owner_lookups() {
  std::set<std::string> diag;
  std::ifstream netlink("/proc/net/netlink");
  std::string line;
  // Skips the header row.
  std::getline(netlink, line);
  while (std::getline(netlink, line)) {
    std::istringstream row(line);
    std::string field, protocol, inode;
    // The second column is the protocol, and the loop leaves the last field, the inode, in inode.
    row >> field >> protocol;
    while (row >> field) inode = field;
    // A descriptor's link names a socket as socket:[inode], so matching sock_diag sockets are
    // stored in that form.
    if (protocol == std::to_string(NETLINK_SOCK_DIAG)) diag.insert("socket:[" + inode + "]");
  }
  std::multiset<std::string> open;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // On a read error the link is empty and matches nothing.
    const std::string link = std::filesystem::read_symlink(fd.path(), ignored).string();
    const bool table =
        link.starts_with("/proc/") && (link.ends_with("/net/tcp") || link.ends_with("/net/tcp6"));
    // A multiset, so two descriptors on the same table count twice.
    if (table || diag.contains(link)) open.insert(link);
  }
  return open;
}

// The lookups that the check opens before the browser opens are the ones the wait uses:
// nothing is left to open once the user is in the browser, where a failure (the process
// out of descriptors, say) would end the sign-in. They are closed with the sign-in.
TEST_F(SignIn, TheWaitUsesTheLookupsTheCheckOpened) {
  const auto signs_in = [&](runtime::Runtime& runtime) {
    // Taken before the sign-in starts, as the baseline.
    const auto before = owner_lookups();
    HeldBrowser held;
    std::multiset<std::string> at_opening;
    UrlOpener opener = [&, inner = held.opener()](const std::string& url,
                                                  std::function<void(std::string)> late) {
      // Taken when the opener is called, before any visit, i.e. after the check and before the
      // wait.
      at_opening = owner_lookups();
      return inner(url, std::move(late));
    };
    Grant grant = start_sign_in(runtime, service.base_url(), opener);
    const std::string url = held.await_opened(1).at(0).url;
    // More lookups at opening than before shows the check kept what it opened.
    EXPECT_GT(at_opening.size(), before.size()) << "nothing the check opened was kept";
    // Unchanged while waiting, so the wait opened nothing of its own.
    EXPECT_EQ(owner_lookups(), at_opening) << "the wait opened lookups of its own";
    held.come_back(url);
    auto result = grant.get();
    ASSERT_TRUE(result) << result.error();
    // Back to the baseline: every lookup is closed with the sign-in.
    EXPECT_EQ(owner_lookups(), before);
  };
  {
    SCOPED_TRACE("owners from sock_diag");
    signs_in(rt);
  }
  ASSERT_TRUE(testing::run_with_netlink_refused([&] {
    SCOPED_TRACE("netlink refused: owners from /proc/net/tcp");
    runtime::Runtime confined;
    signs_in(confined);
  }));
}

TEST_F(SignIn, SixSignInsAtOnceEachWaitOnTheirOwn) {
  // More than the runtime's blocking threads: a wait that took one of them would leave the
  // last sign-ins unanswered until an earlier wait ended.
  constexpr std::size_t kCount = 6;
  // Checks the premise: more sign-ins than blocking threads.
  ASSERT_GT(kCount, runtime::RuntimeOptions{}.blocking_threads);
  HeldBrowser held;
  std::vector<Grant> grants;
  for (std::size_t i = 0; i < kCount; ++i) {
    grants.push_back(start_sign_in(rt, service.base_url(), held.opener(i)));
  }
  const auto opened = held.await_opened(kCount);
  ASSERT_EQ(opened.size(), kCount);
  // The two that started waiting last come back first and finish while the others wait.
  for (std::size_t k = kCount - 2; k < kCount; ++k) held.come_back(opened[k].url);
  for (std::size_t k = kCount - 2; k < kCount; ++k) {
    // Openings may come in any order, so sign_in maps the k-th opening back to its future.
    Grant& g = grants[opened[k].sign_in];
    ASSERT_EQ(g.wait_for(60s), std::future_status::ready);
    auto result = g.get();
    EXPECT_TRUE(result) << result.error();
  }
  for (std::size_t k = 0; k < kCount - 2; ++k) {
    // wait_for(0s) only polls: the earlier sign-ins must still be pending while the last two have
    // finished.
    EXPECT_EQ(grants[opened[k].sign_in].wait_for(0s), std::future_status::timeout);
    held.come_back(opened[k].url);
  }
  for (std::size_t k = 0; k < kCount - 2; ++k) {
    auto result = grants[opened[k].sign_in].get();
    EXPECT_TRUE(result) << result.error();
  }
  // Each of the six exchanged its own code.
  EXPECT_EQ(oauth.exchanges(), static_cast<int>(kCount));
}

TEST(AuthorizeUrl, KeepsAnExistingQueryAndEncodesThePairs) {
  // The expected URL shows a blank encoded as '+', ':' and '/' percent-encoded, and the fixed
  // method S256 and scope desktop.
  auto url = build_authorize_url("http://h.example/base?x=1", "c 1", "http://127.0.0.1:5/callback",
                                 "CH", "ST");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "http://h.example/base?x=1/oauth/authorize&client_id=c+1&redirect_uri=http%3A%2F%2F127."
            "0.0.1%3A5%2Fcallback&response_type=code&code_challenge=CH&code_challenge_method=S256&"
            "state=ST&scope=desktop");
}

}  // namespace
}  // namespace ovik::oauth
