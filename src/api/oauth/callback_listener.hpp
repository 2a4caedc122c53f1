#pragma once
// The receiving end of the browser sign-in: a minimal HTTP/1.1 responder on a
// loopback listener. Blocking; runs on a thread of the runtime's blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1 with a port the system picks. Failure: the system's error text.
Result<Listener> bind_loopback_listener();
// The port the listener is bound to. Failure: the system's error text.
Result<std::uint16_t> listener_port(const Listener& listener);

inline constexpr std::chrono::milliseconds kCallbackDeadline{180'000};

// Waits for the browser to come back to "/callback" and answers it. Returns the
// authorization code or the message for the page. Always closes the listener.
// The deadline is a parameter only so that tests need not wait three minutes.
Result<std::string> wait_for_oauth_callback(Listener listener, const std::string& expected_state,
                                            std::chrono::milliseconds deadline = kCallbackDeadline);

// Writes one complete "200 OK" answer carrying the one-line page; failures are ignored.
void write_callback_page(int connection, std::string_view title, std::string_view message);

// What the bytes of one request ask for: not a URL (the wait ends), another path
// (answered 404), or the callback with its three query values (last occurrence wins).
struct CallbackRequest {
  enum class Kind { NoUrl, OtherPath, Callback };
  Kind kind = Kind::NoUrl;
  std::optional<std::string> code, state, error;
};
CallbackRequest read_callback_request(std::string_view bytes);

// The page's bytes (exposed for tests of the exact form).
std::string callback_page_html(std::string_view title, std::string_view message);

}  // namespace ovik::oauth
