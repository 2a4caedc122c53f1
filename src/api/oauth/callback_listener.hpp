#pragma once
// The receiving end of the browser sign-in: a minimal HTTP/1.1 responder on a
// loopback listener. It waits on the executor it is awaited from and holds no thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/oauth/socket_owner.hpp"
#include "support/result.hpp"

namespace ovik::oauth {

// A TCP listener bound to 127.0.0.1; owns its descriptor and closes it when destroyed.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();
  // Hands the descriptor over; the listener no longer closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1 with a port the system picks. Failure: the system's error text.
Result<Listener> bind_loopback_listener();
// The port the listener is bound to. Failure: the system's error text.
Result<std::uint16_t> listener_port(const Listener& listener);

inline constexpr std::chrono::milliseconds kCallbackDeadline{180'000};

// A listener together with the lookups that tell the owners of its connections (see
// below); the wait takes both over.
struct CheckedListener {
  Listener listener;
  SocketOwners owners;
};

// Opens the lookups that let the wait tell the user's own connections from others',
// before the browser is sent off; the wait then uses these and opens none of its own.
// Failure: the wait's message for it; the listener is closed.
Result<CheckedListener> check_socket_owners(Listener listener);

// Waits for the browser to come back to "/callback" and answers it. Returns the
// authorization code or the message for the page. Always closes the listener.
//
// Only a request for "/callback" that carries the expected state, from a process of the
// user who owns the listener, decides the wait; any other request is answered 404 and
// the wait goes on, since any local process can reach the port. Connections are served
// at once, each with its own read limit (5 seconds and 4,096 bytes, read up to the end
// of the request line), so a silent one holds up no other; at most 64 are open, a
// newcomer closing the oldest, and when the system has no descriptor to give, accepting
// rests briefly. The deadline ends the wait whatever is open. Runs on a strand of the
// awaiting coroutine's executor; where the owners come from whole tables (/proc), the
// connections queued meanwhile are looked up together on the executor's blocking pool.
// The deadline is a parameter only so that tests need not wait three minutes.
boost::asio::awaitable<Result<std::string>> wait_for_oauth_callback(
    CheckedListener listener, std::string expected_state, std::chrono::milliseconds deadline);

// The same, checking the listener first. Failure before the wait begins: the system
// cannot tell the owners of sockets ("Callback-Listener-Fehler: " and its text).
boost::asio::awaitable<Result<std::string>> wait_for_oauth_callback(
    Listener listener, std::string expected_state, std::chrono::milliseconds deadline);

// Writes one complete "200 OK" answer carrying the one-line page; failures are ignored.
void write_callback_page(int connection, std::string_view title, std::string_view message);

// What the bytes of one request ask for: not a URL or another path (both answered 404),
// or the callback with its three query values (last occurrence wins).
struct CallbackRequest {
  enum class Kind { NoUrl, OtherPath, Callback };
  Kind kind = Kind::NoUrl;
  std::optional<std::string> code, state, error;
};
CallbackRequest read_callback_request(std::string_view bytes);

// The page's bytes (exposed for tests of the exact form).
std::string callback_page_html(std::string_view title, std::string_view message);

}  // namespace ovik::oauth
