#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "api/oauth/callback_listener.hpp"
#include "api/oauth/pkce.hpp"
#include "../../support/fake_oauth/flood.hpp"
#include "../../support/fake_oauth/sandbox.hpp"

namespace ovik::oauth {
namespace {

using namespace std::chrono_literals;

const std::string kState = "abcdefghijklmnopqrstuvwxyz012345";

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a socket or pipe until its other end closes, then closes it.
std::string read_to_end(int fd) {
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Sends one request on the connection `fd`, ends the sending side, and reads the whole
// answer until the server closes.
std::string http_roundtrip_on(int fd, const std::string& request) {
  EXPECT_GE(fd, 0);
  if (!request.empty()) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
  return read_to_end(fd);
}

std::string http_roundtrip(std::uint16_t port, const std::string& request) {
  return http_roundtrip_on(connect_to(port), request);
}

// Polls until `done` holds, within a bound that only a fault exceeds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A row of /proc/net/tcp: the ports, the state and the bytes not yet read.
struct TcpRow {
  unsigned local_port, remote_port, state, unread;
};
std::vector<TcpRow> tcp_table() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::vector<TcpRow> rows;
  while (std::getline(in, line)) {
    unsigned slot, local, local_port, remote, remote_port, state, unsent, unread;
    if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %x:%x", &slot, &local, &local_port, &remote,
                    &remote_port, &state, &unsent, &unread) == 8)
      rows.push_back({local_port, remote_port, state, unread});
  }
  return rows;
}

// Every byte sent on the client `fd` has reached the listener's side and been read
// there (or that side is gone).
bool listener_has_read(int fd, std::uint16_t port) {
  int unacked = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked != 0) return false;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  for (const TcpRow& row : tcp_table()) {
    if (row.local_port == port && row.remote_port == ntohs(me.sin_port)) return row.unread == 0;
  }
  return true;
}

constexpr unsigned kEstablished = 0x01;

// Connections waiting in the listener's queue to be accepted.
unsigned accept_queue(std::uint16_t port) {
  constexpr unsigned kListen = 0x0A;
  for (const TcpRow& row : tcp_table()) {
    if (row.local_port == port && row.state == kListen) return row.unread;
  }
  return 0;
}

// This process's soft open-files limit, lowered for the life of the object.
class FilesLimit {
 public:
  explicit FilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A child process that runs `client` and ends with the test. It keeps only the
// descriptors it is given (an inherited listener would stay open in it). Only system
// calls are made in it: the parent has other threads.
class Child {
 public:
  Child(std::vector<unsigned> keep, const std::function<void()>& client) {
    std::sort(keep.begin(), keep.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      unsigned from = 3;
      for (unsigned fd : keep) {
        if (fd > from) ::close_range(from, fd - 1, 0);
        from = std::max(from, fd + 1);
      }
      ::close_range(from, ~0U, 0);
      client();
      ::_exit(0);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Runs waits on an executor of their own, with two threads as the runtime has.
class Reactor {
 public:
  Reactor() {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Reactor() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::thread threads_[2];
};

struct Wait {
  std::uint16_t port = 0;
  std::future<Result<std::string>> result;
};

Wait start_wait(Reactor& reactor, std::chrono::milliseconds deadline = 20s,
                std::string state = kState) {
  auto listener = bind_loopback_listener();
  EXPECT_TRUE(listener);
  Wait w;
  w.port = *listener_port(*listener);
  w.result = boost::asio::co_spawn(
      reactor.io(), wait_for_oauth_callback(std::move(*listener), std::move(state), deadline),
      boost::asio::use_future);
  return w;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The first bytes of a TLS ClientHello, as a client that speaks https sends them; the
// session id's length byte is a space, so a binary second word follows.
std::string tls_client_hello() {
  const unsigned char bytes[] = {0x16, 0x03, 0x01, 0x00, 0xa5, 0x01, 0x00, 0x00, 0xa1, 0x03,
                                 0x03, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                 0x19, 0x1a, 0x20, 0x8a, 0x5c, 0xff, 0xfe, 0xc0, 0x2f, 0x00};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(CallbackListener, ACallbackWithTheStateIsDecidedByTheFirstRuleThatApplies) {
  struct Case {
    std::string request;
    std::string title;
    bool ok;
    std::string result;
  } cases[] = {
      {get("/callback?code=c0de&state=" + kState), "Ovik Bar verbunden", true, "c0de"},
      {"POST /callback?state=" + kState + "&code=x HTTP/1.1\r\n\r\n", "Ovik Bar verbunden", true,
       "x"},
      {get("/callback?code=&state=" + kState), "Ovik Bar verbunden", true, ""},
      {get("/callback?code=c&state=" + kState + "&error=access_denied"), "Verbindung abgebrochen",
       false, "Anmeldung abgebrochen (access_denied)."},
      {get("/callback?error=&code=c&state=" + kState), "Verbindung abgebrochen", false,
       "Anmeldung abgebrochen ()."},
      {get("/callback?error=a+b%21&state=" + kState), "Verbindung abgebrochen", false,
       "Anmeldung abgebrochen (a b!)."},
      // The last occurrence counts; percent-encoding is decoded before comparing.
      {get("/callback?code=c&state=other&state=%61" + kState.substr(1)), "Ovik Bar verbunden", true,
       "c"},
      {get("/callback?state=" + kState), "Fehlender Code", false,
       "Kein OAuth-Code im Callback enthalten."},
  };
  Reactor reactor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    Wait w = start_wait(reactor);
    const std::string answer = http_roundtrip(w.port, c.request);
    const auto result = w.result.get();
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error(), c.result);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
    EXPECT_NE(answer.find("<h1>" + c.title + "</h1>"), std::string::npos);
    EXPECT_NE(answer.find("<title>" + c.title + " · Ovik Bar</title>"), std::string::npos);
    // Content-Length counts bytes: the page holds "·", "ü" and "ß".
    const std::string body = body_of(answer);
    EXPECT_NE(
        answer.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n"),
        std::string::npos);
    // The listener is closed once the wait has returned.
    EXPECT_EQ(connect_to(w.port), -1);
  }
}

TEST(CallbackListener, EveryOtherRequestIsAnsweredNotFoundAndTheWaitGoesOn) {
  Reactor reactor;
  Wait w = start_wait(reactor);
  ASSERT_EQ(kNotFound.size(), 45u);
  const std::string requests[] = {
      get("/"), get("/favicon.ico"), get("/callback/?state=" + kState), get("/Callback"),
      std::string("GET\r\n\r\n"), get("/x/../callback/.."),
      // Without the expected state nothing is decided, whatever else the callback holds.
      get("/callback"), get("/callback?code=c&state=WRONG"), get("/callback?error=access_denied"),
      get("/callback?code=c&state=wrong&State=" + kState),
      get("/callback?code=c&state=" + kState + "&state=other"),
      // A state cut at 4,096 bytes is not the state.
      get("/callback?code=c&state=" + kState.substr(0, 10) + std::string(5000, 'z')),
      // No URL, and not HTTP at all.
      get(":abc/callback?code=c&state=" + kState), std::string("\x01\x02 \xff\xfe\r\n"),
      tls_client_hello()};
  for (const std::string& request : requests) {
    EXPECT_EQ(http_roundtrip(w.port, request), kNotFound) << request.substr(0, 120);
  }
  // Dot segments are resolved before the path is compared.
  EXPECT_NE(http_roundtrip(w.port, get("/a/../callback?code=k&state=" + kState)).find("200 OK"),
            std::string::npos);
  EXPECT_EQ(*w.result.get(), "k");
}

TEST(CallbackListener, SilentConnectionIsAnsweredAfterFiveSeconds) {
  Reactor reactor;
  Wait w = start_wait(reactor);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_roundtrip(w.port, ""), kNotFound);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  http_roundtrip(w.port, get("/callback?code=after&state=" + kState));
  EXPECT_EQ(*w.result.get(), "after");
}

TEST(CallbackListener, DeadlineEndsTheWaitWhateverIsOpen) {
  Reactor reactor;
  Wait quiet = start_wait(reactor, 300ms);
  const auto result = quiet.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
  EXPECT_EQ(connect_to(quiet.port), -1);

  // Forty silent connections: the deadline comes long before their read limits.
  Wait busy = start_wait(reactor, 1s);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(busy.port));
  const auto busy_result = busy.result.get();
  ASSERT_FALSE(busy_result);
  EXPECT_EQ(busy_result.error(),
            "Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
  EXPECT_EQ(connect_to(busy.port), -1);
  // Each was closed by the end of the wait, not answered after its own five seconds.
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

TEST(CallbackListener, TwoWaitsEachAcceptOnlyTheirOwnState) {
  Reactor reactor;
  const std::string other = random_url_token(24);
  Wait a = start_wait(reactor, 20s, kState);
  Wait b = start_wait(reactor, 20s, other);
  http_roundtrip(b.port, get("/callback?code=b&state=" + other));
  EXPECT_EQ(http_roundtrip(a.port, get("/callback?code=a&state=" + other)), kNotFound);
  EXPECT_EQ(*b.result.get(), "b");
  http_roundtrip(a.port, get("/callback?code=a&state=" + kState));
  EXPECT_EQ(*a.result.get(), "a");
}

TEST(CallbackListener, ARequestLineInPiecesIsReadToItsEnd) {
  const std::string request = get("/callback?code=piece&state=" + kState);
  const std::vector<std::vector<std::size_t>> cuts = {{3}, {5}, {34}, {3, 34}, {5, 34}};
  Reactor reactor;
  for (const auto& at : cuts) {
    SCOPED_TRACE(::testing::PrintToString(at));
    Wait w = start_wait(reactor);
    const int fd = connect_to(w.port);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t sent = 0;
    for (std::size_t cut : at) {
      ::send(fd, request.data() + sent, cut - sent, MSG_NOSIGNAL);
      sent = cut;
      // Each piece is read on its own before the next is sent.
      ASSERT_TRUE(eventually([&] { return listener_has_read(fd, w.port); }));
    }
    ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_NE(read_to_end(fd).find("<h1>Ovik Bar verbunden</h1>"), std::string::npos);
    const auto result = w.result.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "piece");
  }
}

// How the wait reads the owners of sockets: from sock_diag, or from /proc/net/tcp where
// a seccomp filter (a confined desktop's) refuses netlink sockets.
enum class Owners { SockDiag, ProcTable };
constexpr Owners kOwners[] = {Owners::SockDiag, Owners::ProcTable};

// Runs `f` with the owners read as `owners` says.
void reading(Owners owners, const std::function<void()>& f) {
  if (owners == Owners::SockDiag) {
    SCOPED_TRACE("owners from sock_diag");
    f();
    return;
  }
  EXPECT_TRUE(testing::run_with_netlink_refused([&] {
    SCOPED_TRACE("netlink refused: owners from /proc/net/tcp");
    f();
  })) << "no seccomp filter";
}

using testing::become_nobody;

// Sends `request` from a client of uid 65534 and answers what it got back.
std::string as_nobody(std::uint16_t port, const std::string& request) {
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  Child nobody({static_cast<unsigned>(answer[1])}, [&] {
    if (!become_nobody()) {
      (void)!::write(answer[1], "no uid 65534", 12);
      return;
    }
    const int fd = connect_to(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)!::write(answer[1], buf, n);
  });
  ::close(answer[1]);
  return read_to_end(answer[0]);
}

// Any local user can reach the port, and the state travels on a command line that
// every user can read; only the user's own processes may decide the wait.
TEST(CallbackListener, AnotherUsersCallbackIsAnsweredNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a client as another user (uid 65534) needs root";
  for (Owners owners : kOwners) {
    reading(owners, [] {
      Reactor reactor;
      Wait w = start_wait(reactor);
      EXPECT_EQ(as_nobody(w.port, get("/callback?code=theirs&state=" + kState)), kNotFound);
      EXPECT_EQ(w.result.wait_for(0s), std::future_status::timeout)
          << "another user decided the wait";
      http_roundtrip(w.port, get("/callback?code=mine&state=" + kState));
      EXPECT_EQ(*w.result.get(), "mine");
    });
  }
}

// Another user's client that is gone by the time the wait takes it up, sent its
// callback first. `client` runs as uid 65534 with the listener's port, a pipe to report
// its address and its end on, and one to hear from `meanwhile`, which runs here with the
// reported address before the wait goes on.
// Returns the code that decided the wait once the user's own callback came too.
std::string decided_after_a_gone_client(
    const std::function<void(std::uint16_t port, int report, int told)>& client,
    const std::function<void(const sockaddr_in& from, std::uint16_t port, int tell)>& meanwhile) {
  boost::asio::io_context io;
  auto listener = bind_loopback_listener();
  if (!listener) return "no listener";
  const std::uint16_t port = *listener_port(*listener);
  auto result = boost::asio::co_spawn(
      io, wait_for_oauth_callback(std::move(*listener), kState, 20s), boost::asio::use_future);
  io.poll();
  int report[2], reply[2];
  if (::pipe(report) != 0 || ::pipe(reply) != 0) return "no pipe";
  {
    Child nobody({static_cast<unsigned>(report[1]), static_cast<unsigned>(reply[0])}, [&] {
      if (become_nobody()) client(port, report[1], reply[0]);
    });
    ::close(report[1]);
    sockaddr_in from{};
    if (::read(report[0], &from, sizeof from) != static_cast<ssize_t>(sizeof from))
      return "no client as uid 65534";
    meanwhile(from, port, reply[1]);
    char byte;
    if (::read(report[0], &byte, 1) != 1) return "the client did not finish";
    ::close(report[0]);
    ::close(reply[0]);
    ::close(reply[1]);
  }
  // The gone client's connection waits in the accept queue; the wait takes it up now.
  while (io.poll() > 0) {
  }
  if (result.wait_for(0s) == std::future_status::ready) {
    auto early = result.get();
    return early ? *early : early.error();
  }
  // The user's own connection, taken up meanwhile (its lookup may still have been under
  // way), may decide the wait before this one connects: the listener refuses it then.
  auto mine = std::async(std::launch::async, [port] {
    const int fd = connect_to(port);
    if (fd >= 0) http_roundtrip_on(fd, get("/callback?code=mine&state=" + kState));
  });
  const bool decided = eventually([&] {
    io.run_for(10ms);
    return result.wait_for(0s) == std::future_status::ready;
  });
  // Its connection may still be in a lookup, which ends on the executor driven here.
  eventually([&] {
    io.run_for(10ms);
    return mine.wait_for(0s) == std::future_status::ready;
  });
  if (!decided) return "undecided";
  auto outcome = result.get();
  return outcome ? *outcome : outcome.error();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// A socket bound to `at` with SO_REUSEADDR, which lets another such socket that does not
// listen hold the same port; -1 when the bind fails.
int bound_with_reuse(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

sockaddr_in local_address_of(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return at;
}

// Another user's client (for `decided_after_a_gone_client`): binds a port of its own and
// reports it, waits for the word that the user's side is ready, then sends `request`
// from that port to the wait and resets.
void reset_from_a_reported_port(std::uint16_t port, const std::string& request, int report,
                                int told) {
  const int fd = bound_with_reuse(loopback(0));
  const sockaddr_in from = local_address_of(fd);
  (void)!::write(report, &from, sizeof from);
  char go;
  if (::read(told, &go, 1) != 1) return;
  const sockaddr_in to = loopback(port);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  (void)!::write(report, "x", 1);
}

// Closed at once: only a closing entry is left, which names no user.
TEST(CallbackListener, AnotherUsersCallbackSentAndClosedIsAnsweredNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a client as another user (uid 65534) needs root";
  const std::string request = get("/callback?code=theirs&state=" + kState);
  EXPECT_EQ(decided_after_a_gone_client(
                [&](std::uint16_t port, int report, int) {
                  const int fd = connect_to(port);
                  const sockaddr_in from = local_address_of(fd);
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                  ::close(fd);
                  (void)!::write(report, &from, sizeof from);
                  (void)!::write(report, "x", 1);
                },
                [](const sockaddr_in& from, std::uint16_t port, int) {
                  // Until the kernel has turned the client's socket into a closing entry.
                  ASSERT_TRUE(eventually([&] {
                    for (const TcpRow& row : tcp_table()) {
                      if (row.local_port == ntohs(from.sin_port) && row.remote_port == port)
                        return row.state != kEstablished;
                    }
                    return true;
                  }));
                }),
            "mine");
}

// Reset from a port that one of the user's own programs listens on too: the kernel
// offers that listener in place of the gone client.
TEST(CallbackListener, AnotherUsersCallbackFromAPortTheUserListensOnIsAnsweredNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a client as another user (uid 65534) needs root";
  const std::string request = get("/callback?code=theirs&state=" + kState);
  int own_listener = -1;
  EXPECT_EQ(decided_after_a_gone_client(
                [&](std::uint16_t port, int report, int told) {
                  // Sent once the user's program listens on its port.
                  reset_from_a_reported_port(port, request, report, told);
                },
                [&](const sockaddr_in& from, std::uint16_t, int tell) {
                  sockaddr_in any = from;
                  any.sin_addr.s_addr = htonl(INADDR_ANY);
                  own_listener = bound_with_reuse(any);
                  ASSERT_GE(own_listener, 0) << std::strerror(errno);
                  ASSERT_EQ(::listen(own_listener, 1), 0);
                  ASSERT_EQ(::write(tell, "x", 1), 1);
                }),
            "mine");
  if (own_listener >= 0) ::close(own_listener);
}

// Reset while the wait is busy, its callback still queued; a client of the user's then
// connects from the same port, so that the queued connection's addresses name a socket
// of the user's.
TEST(CallbackListener, AnotherUsersResetCallbackIsNotTakenForTheUsersClientFromItsPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a client as another user (uid 65534) needs root";
  const std::string theirs = get("/callback?code=theirs&state=" + kState);
  const std::string mine = get("/callback?code=mine-from-that-port&state=" + kState);
  for (Owners owners : kOwners) {
    reading(owners, [&] {
      int own = -1;
      EXPECT_EQ(
          decided_after_a_gone_client(
              [&](std::uint16_t port, int report, int told) {
                // Sent once the user holds the port too.
                reset_from_a_reported_port(port, theirs, report, told);
              },
              [&](const sockaddr_in& from, std::uint16_t port, int tell) {
                // Bound before the port is free again, so that no other program takes it.
                own = bound_with_reuse(from);
                ASSERT_GE(own, 0) << std::strerror(errno);
                ASSERT_EQ(::write(tell, "x", 1), 1);
                // Their connection is queued, and their socket gone.
                ASSERT_TRUE(eventually([&] {
                  if (accept_queue(port) == 0) return false;
                  for (const TcpRow& row : tcp_table()) {
                    if (row.local_port == ntohs(from.sin_port) && row.remote_port == port)
                      return false;
                  }
                  return true;
                }));
                const sockaddr_in to = loopback(port);
                ASSERT_EQ(::connect(own, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
                    << std::strerror(errno);
                ::send(own, mine.data(), mine.size(), MSG_NOSIGNAL);
                ::shutdown(own, SHUT_WR);
              }),
          "mine-from-that-port");
      if (own >= 0) {
        EXPECT_NE(read_to_end(own).find("<h1>Ovik Bar verbunden</h1>"), std::string::npos);
      }
    });
  }
}

// A dual-stack socket connected to the IPv4-mapped address: the kernel shows it as an
// IPv6 socket with mapped addresses.
TEST(CallbackListener, TheUsersDualStackClientCompletesTheWait) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here: " << std::strerror(errno);
  ::close(probe);
  for (Owners owners : kOwners) {
    reading(owners, [] {
      Reactor reactor;
      Wait w = start_wait(reactor);
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(w.port);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
          << std::strerror(errno);
      EXPECT_NE(http_roundtrip_on(fd, get("/callback?code=dual&state=" + kState))
                    .find("<h1>Ovik Bar verbunden</h1>"),
                std::string::npos);
      const auto result = w.result.get();
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "dual");
    });
  }
}

// Four processes of another user flood the port with callbacks that carry the state
// (it is on the browser's command line); each closes at once, so their closed
// connections pile up in the socket tables that every lookup reads where netlink is
// refused. The user's own callback is still decided soon after it connects, and the
// deadline of a flooded wait still ends it. The figures are printed.
TEST(CallbackListener, AnotherUsersFloodHoldsUpNeitherTheUsersCallbackNorTheDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting clients as another user (uid 65534) needs root";
  testing::OwnNetwork network;
  if (!network.refused().empty())
    std::printf("no network namespace of its own (%s): the shared one is used\n",
                network.refused().c_str());
  const std::string theirs = get("/callback?code=theirs&state=" + kState);
  for (Owners owners : kOwners) {
    reading(owners, [&] {
      const char* how = owners == Owners::SockDiag ? "sock_diag" : "/proc/net/tcp";
      Reactor reactor;
      {
        constexpr auto kDeadline = 2s;
        const auto started = std::chrono::steady_clock::now();
        Wait w = start_wait(reactor, kDeadline);
        testing::AnotherUsersFlood flood(4, w.port, theirs);
        ASSERT_TRUE(flood.started());
        ASSERT_EQ(w.result.wait_for(kDeadline + 30s), std::future_status::ready)
            << "the deadline did not end the flooded wait";
        const auto ended = std::chrono::steady_clock::now() - started;
        const auto result = w.result.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
        std::printf(
            "%s: a %lld ms deadline ended the flooded wait after %lld ms (%llu flooding "
            "connections)\n",
            how, static_cast<long long>(kDeadline / 1ms), static_cast<long long>(ended / 1ms),
            static_cast<unsigned long long>(flood.made()));
      }
      Wait w = start_wait(reactor, 120s);
      testing::AnotherUsersFlood flood(4, w.port, theirs);
      ASSERT_TRUE(flood.started());
      // Until the flood is in full swing: many connections made, or the queue full; on a
      // machine too busy for either, after it has run a while.
      (void)eventually([&] { return flood.made() >= 20'000 || accept_queue(w.port) >= 4000; });
      const auto made_before = flood.made();
      const int fd = connect_to(w.port);
      ASSERT_GE(fd, 0);
      const auto connected = std::chrono::steady_clock::now();
      std::future<std::string> answer = std::async(std::launch::async, [fd] {
        return http_roundtrip_on(fd, get("/callback?code=mine&state=" + kState));
      });
      ASSERT_EQ(w.result.wait_for(30s), std::future_status::ready)
          << "the user's callback was not decided within 30 s under the flood";
      const auto decided = std::chrono::steady_clock::now() - connected;
      const auto result = w.result.get();
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "mine");
      EXPECT_NE(answer.get().find("<h1>Ovik Bar verbunden</h1>"), std::string::npos);
      std::printf(
          "%s: the user's callback was decided %lld ms after it connected (%llu flooding "
          "connections before it, %llu by then)\n",
          how, static_cast<long long>(decided / 1ms), static_cast<unsigned long long>(made_before),
          static_cast<unsigned long long>(flood.made()));
    });
  }
}

// What became of a queue of clients that the wait took up only once it was full.
struct Flooded {
  std::string outcome;
  std::size_t taken_up = 0;  // of the idle clients queued after the callback
  std::string answer;        // the callback's
};

// Queues `before` idle clients, the user's `callback` unless it is empty, and `after`
// idle ones, each after a client that sent a request and closed and one that reset.
// Only then does the wait take them up (it is driven here); without a callback, once its
// deadline has passed. An idle client it took up is closed when it ends; the others
// are reset with the listener.
Flooded flood_then_wait(std::chrono::milliseconds deadline, const std::string& callback, int before,
                        int after) {
  const auto failed = [](const char* why) {
    Flooded f;
    f.outcome = why;
    return f;
  };
  boost::asio::io_context io;
  auto listener = bind_loopback_listener();
  if (!listener) return failed("no listener");
  const std::uint16_t port = *listener_port(*listener);
  auto result = boost::asio::co_spawn(
      io, wait_for_oauth_callback(std::move(*listener), kState, deadline), boost::asio::use_future);
  io.poll();
  const auto armed = std::chrono::steady_clock::now();
  int report[2], go[2];
  if (::pipe(report) != 0 || ::pipe(go) != 0) return failed("no pipe");
  Flooded flooded;
  {
    Child clients({static_cast<unsigned>(report[1]), static_cast<unsigned>(go[0])}, [&] {
      const std::string noise = get("/");
      std::vector<int> idle;
      int waiting = -1;
      for (int i = 0; i < before + after; ++i) {
        for (bool reset : {false, true}) {
          const int fd = connect_to(port);
          ::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL);
          const linger at_once{1, 0};
          if (reset) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
          ::close(fd);
        }
        if (i == before && !callback.empty()) {
          waiting = connect_to(port);
          ::send(waiting, callback.data(), callback.size(), MSG_NOSIGNAL);
          ::shutdown(waiting, SHUT_WR);
        }
        idle.push_back(connect_to(port));
      }
      (void)!::write(report[1], "q", 1);
      char byte;
      if (::read(go[0], &byte, 1) != 1) return;
      std::string seen;
      for (int fd : idle) {
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        seen += n == 0 ? 'c' : n < 0 && errno == ECONNRESET ? 'r' : '?';
      }
      (void)!::write(report[1], seen.data(), seen.size());
      if (waiting >= 0) {
        const std::string answer = read_to_end(waiting);
        (void)!::write(report[1], answer.data(), answer.size());
      }
    });
    ::close(report[1]);
    ::close(go[0]);
    char queued;
    if (::read(report[0], &queued, 1) != 1) return failed("no clients");
    if (callback.empty())
      eventually([&] { return std::chrono::steady_clock::now() > armed + deadline; });
    if (!eventually([&] {
          io.run_for(10ms);
          return result.wait_for(0s) == std::future_status::ready;
        }))
      return failed("undecided");
    (void)!::write(go[1], "g", 1);
    const std::string seen = read_to_end(report[0]);
    ::close(go[1]);
    const auto idle = static_cast<std::size_t>(before + after);
    if (seen.size() < idle) return failed("no report");
    flooded.taken_up = static_cast<std::size_t>(
        std::count(seen.begin() + before, seen.begin() + static_cast<std::ptrdiff_t>(idle), 'c'));
    flooded.answer = seen.substr(idle);
  }
  auto outcome = result.get();
  flooded.outcome = outcome ? *outcome : outcome.error();
  return flooded;
}

// A flood keeps the queue from ever emptying; the wait still takes up its other work
// between two connections.
TEST(CallbackListener, AQueueThatNeverEmptiesHoldsUpNeitherTheDeadlineNorTheCallback) {
  const Flooded late = flood_then_wait(300ms, "", 0, 300);
  EXPECT_EQ(late.outcome, "Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
  EXPECT_LT(late.taken_up, 150u) << "the deadline waited for the queue to empty";

  const Flooded decided =
      flood_then_wait(20s, get("/callback?code=flooded&state=" + kState), 150, 150);
  EXPECT_EQ(decided.outcome, "flooded");
  EXPECT_NE(decided.answer.find("<h1>Ovik Bar verbunden</h1>"), std::string::npos);
  EXPECT_LT(decided.taken_up, 75u) << "the callback waited for the queue to empty";
}

TEST(CallbackListener, AFloodOfIdleConnectionsUnderTheFilesLimitDoesNotEndTheWait) {
  Reactor reactor;
  Wait w = start_wait(reactor);
  FilesLimit limit(1024);
  int connected[2];
  ASSERT_EQ(::pipe(connected), 0);
  // 1,100 connections that never send, from a child whose own limit allows them.
  Child flood({static_cast<unsigned>(connected[1])}, [&] {
    rlimit more{};
    ::getrlimit(RLIMIT_NOFILE, &more);
    more.rlim_cur = std::min<rlim_t>(more.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &more);
    int n = 0;
    for (int i = 0; i < 1100; ++i) n += connect_to(w.port) >= 0 ? 1 : 0;
    (void)!::write(connected[1], &n, sizeof n);
    ::pause();
  });
  int n = 0;
  ASSERT_EQ(::read(connected[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
  EXPECT_EQ(n, 1100);
  EXPECT_NE(http_roundtrip(w.port, get("/callback?code=c0de&state=" + kState))
                .find("<h1>Ovik Bar verbunden</h1>"),
            std::string::npos);
  const auto result = w.result.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "c0de");
  ::close(connected[0]);
  ::close(connected[1]);
}

// The wait is driven by hand here, so that the refused accept is known to have happened.
TEST(CallbackListener, NoDescriptorToSpareOnlyPausesTheWait) {
  boost::asio::io_context io;
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener);
  const std::uint16_t port = *listener_port(*listener);
  auto result = boost::asio::co_spawn(
      io, wait_for_oauth_callback(std::move(*listener), kState, 20s), boost::asio::use_future);
  io.poll();
  const std::string request = get("/callback?code=spared&state=" + kState);
  int go[2], answer[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  Child client({static_cast<unsigned>(go[0]), static_cast<unsigned>(answer[1])}, [&] {
    char byte;
    if (::read(go[0], &byte, 1) != 1) return;
    const int fd = connect_to(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)!::write(answer[1], buf, n);
  });
  ::close(answer[1]);
  {
    FilesLimit limit(256);
    std::vector<int> spare;
    for (int fd; (fd = ::dup(go[1])) >= 0;) spare.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    // The table is read with descriptors lent back: one for the file, and a pipe's two
    // through which the sanitizers check that memory can be read.
    for (int lent = 0; lent < 3; ++lent) {
      ::close(spare.back());
      spare.pop_back();
    }
    ASSERT_TRUE(eventually([&] { return accept_queue(port) == 1; }));
    for (int lent = 0; lent < 3; ++lent) spare.push_back(::dup(go[1]));
    ASSERT_GE(spare.back(), 0);
    while (io.poll() > 0) {
    }
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout)
        << "a refused accept ended the wait";
    for (int fd : spare) ::close(fd);
  }
  ASSERT_TRUE(eventually([&] {
    io.run_for(10ms);
    return result.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_NE(read_to_end(answer[0]).find("<h1>Ovik Bar verbunden</h1>"), std::string::npos);
  const auto outcome = result.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "spared");
  ::close(go[0]);
  ::close(go[1]);
}

TEST(Pkce, TokensAndChallengeHaveTheirForms) {
  const std::string verifier = random_url_token(32);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(random_url_token(24).size(), 32u);
  EXPECT_NE(random_url_token(32), verifier);
  EXPECT_EQ(verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace ovik::oauth
