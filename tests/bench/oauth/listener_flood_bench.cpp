// How the sign-in's loopback listener fares while another local user floods it, with
// the owners of sockets read through sock_diag or, where netlink is refused, from /proc.
// Needs root (the flood runs as uid 65534); runs in a network namespace of its own.
//
//   listener_flood_bench [--proc] [--flooders N] [--time-wait N] [--chromium] [--ticker]
//
// Prints how soon the user's callback is decided after it connects (or, with --chromium,
// how soon a headless Chromium of the user's shows its page after it starts), and with
// --ticker how late a 10 ms ticker on the runtime's two workers runs while two waits are
// flooded. Figures only; nothing is judged.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "api/oauth/callback_listener.hpp"
#include "flood.hpp"
#include "runtime/runtime.hpp"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ovik;
using Clock = std::chrono::steady_clock;

const std::string kState = "abcdefghijklmnopqrstuvwxyz012345";

std::string callback(const std::string& code) {
  return "GET /callback?code=" + code + "&state=" + kState + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

// Closed connections of uid 65534 between sockets of its own: one TIME_WAIT row each.
void make_time_wait_rows(int rows) {
  if (rows <= 0) return;
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!testing::become_nobody()) ::_exit(1);
    // Many ports to connect to: a client port seldom meets an old row of its own.
    std::vector<int> listeners;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 32; ++i) {
      const int l = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ::listen(l, 64);
      ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len);
      listeners.push_back(l);
      ports.push_back(ntohs(at.sin_port));
    }
    for (int i = 0; i < rows; ++i) {
      const std::size_t k = std::size_t(i) % listeners.size();
      const int c = connect_to(ports[k]);
      const int s = ::accept(listeners[k], nullptr, nullptr);
      if (s >= 0) ::close(s);  // closed first: this side keeps the TIME_WAIT row
      if (c >= 0) ::close(c);
    }
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  std::size_t waiting = 0;
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    if (line.find(" 06 ") != std::string::npos) ++waiting;
  }
  std::printf("  %zu TIME_WAIT rows made in %.0f ms\n", waiting, ms(Clock::now() - started));
}

// Starts a wait on the runtime; its port and its outcome.
struct Wait {
  std::uint16_t port = 0;
  std::future<Result<std::string>> result;
};
Wait start_wait(runtime::Runtime& rt, std::chrono::milliseconds deadline) {
  auto listener = oauth::bind_loopback_listener();
  Wait w;
  w.port = *oauth::listener_port(*listener);
  w.result = boost::asio::co_spawn(
      rt.executor(), oauth::wait_for_oauth_callback(std::move(*listener), kState, deadline),
      boost::asio::use_future);
  return w;
}

// Until the flood is in full swing: many connections made, or a long wait for them.
void until_in_swing(const testing::AnotherUsersFlood& flood) {
  const auto until = Clock::now() + 10s;
  while (flood.made() < 20'000 && Clock::now() < until) std::this_thread::sleep_for(5ms);
}

// The user's headless Chromium at the callback URL; how soon it printed the page.
double chromium_shows_page(std::uint16_t port) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/callback?code=mine&state=" + kState;
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string profile =
        "--user-data-dir=/tmp/listener-flood-bench-" + std::to_string(::getpid());
    ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--no-first-run", profile.c_str(), "--dump-dom", url.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string page = read_to_end(out[0]);
  const double took = ms(Clock::now() - started);
  ::waitpid(pid, nullptr, 0);
  if (page.find("Ovik Bar verbunden") == std::string::npos) {
    std::printf("  Chromium printed no page (%zu bytes)\n", page.size());
    return -1;
  }
  return took;
}

void callback_under_flood(int flooders, int time_wait, bool chromium) {
  runtime::Runtime rt;
  make_time_wait_rows(time_wait);
  Wait w = start_wait(rt, 600s);
  testing::AnotherUsersFlood flood(flooders, w.port, callback("theirs"));
  until_in_swing(flood);
  const auto made = flood.made();
  if (chromium) {
    const double took = chromium_shows_page(w.port);
    std::printf(
        "  Chromium showed the page %.0f ms after it started (%llu flooding connections "
        "before)\n",
        took, static_cast<unsigned long long>(made));
  } else {
    const int fd = connect_to(w.port);
    const auto connected = Clock::now();
    const std::string request = callback("mine");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const std::string answer = read_to_end(fd);
    std::printf(
        "  the user's callback was decided %.0f ms after it connected (%llu flooding "
        "connections before, %llu by then)%s\n",
        ms(Clock::now() - connected), static_cast<unsigned long long>(made),
        static_cast<unsigned long long>(flood.made()),
        answer.find("Ovik Bar verbunden") == std::string::npos ? " NOT ANSWERED" : "");
  }
  auto result = w.result.get();
  if (!result) std::printf("  the wait ended with: %s\n", result.error().c_str());
}

// A 10 ms ticker's lateness on the runtime's workers, while `waits` waits are flooded.
void ticker_under_flood(int waits, int flooders) {
  runtime::Runtime rt;
  std::atomic<bool> stop{false};
  std::vector<double> late;
  std::promise<void> ticked;
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    runtime::IntervalTimer timer(co_await boost::asio::this_coro::executor, 10ms);
    co_await timer.tick();
    auto due = Clock::now() + 10ms;
    while (!stop) {
      co_await timer.tick();
      late.push_back(ms(Clock::now() - due));
      due += 10ms;
    }
    ticked.set_value();
  };
  std::vector<Wait> started;
  std::vector<std::unique_ptr<testing::AnotherUsersFlood>> floods;
  for (int i = 0; i < waits; ++i) {
    started.push_back(start_wait(rt, 600s));
    floods.push_back(std::make_unique<testing::AnotherUsersFlood>(flooders, started.back().port,
                                                                  callback("theirs")));
  }
  for (auto& f : floods) until_in_swing(*f);
  boost::asio::co_spawn(rt.executor(), ticker(), boost::asio::detached);
  std::this_thread::sleep_for(5s);
  stop = true;
  ticked.get_future().wait();
  std::uint64_t made = 0;
  for (auto& f : floods) made += f->made();
  floods.clear();
  for (auto& w : started) {
    const int fd = connect_to(w.port);
    const std::string request = callback("mine");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);
    (void)w.result.get();
  }
  std::sort(late.begin(), late.end());
  std::printf(
      "  a 10 ms ticker beside %d flooded waits: %zu ticks, late by %.1f ms median, "
      "%.1f ms at the 99th percentile, %.1f ms at worst (%llu flooding connections)\n",
      waits, late.size(), late[late.size() / 2], late[late.size() * 99 / 100], late.back(),
      static_cast<unsigned long long>(made));
}

}  // namespace

int main(int argc, char** argv) {
  bool proc = false, chromium = false, ticker = false;
  int flooders = 4, time_wait = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--proc")
      proc = true;
    else if (arg == "--chromium")
      chromium = true;
    else if (arg == "--ticker")
      ticker = true;
    else if (arg == "--flooders" && i + 1 < argc)
      flooders = std::atoi(argv[++i]);
    else if (arg == "--time-wait" && i + 1 < argc)
      time_wait = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: the flood runs as uid 65534\n");
    return 2;
  }
  testing::OwnNetwork network;
  if (!network.refused().empty())
    std::printf("no network namespace of its own (%s)\n", network.refused().c_str());
  std::printf("owners from %s, %d flooding processes of uid 65534, load %s\n",
              proc ? "/proc/net/tcp (netlink refused)" : "sock_diag", flooders, load().c_str());
  const auto run = [&] {
    if (ticker)
      ticker_under_flood(2, flooders);
    else
      callback_under_flood(flooders, time_wait, chromium);
  };
  if (proc) {
    if (!testing::run_with_netlink_refused(run)) {
      std::fprintf(stderr, "no seccomp filter\n");
      return 1;
    }
  } else {
    run();
  }
  std::printf("  load afterwards %s\n", load().c_str());
  return 0;
}
