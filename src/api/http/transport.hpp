#pragma once
// libcurl's multi-socket interface on the runtime's I/O thread: a waiting transfer
// holds no thread. Each I/O thread has one curl multi handle for every client; a client
// (CurlSession) keeps its own connections and DNS answers in a curl share, so nothing
// passes from one client to the next. The worker that starts a transfer hands it to curl
// itself when the multi is free (else the I/O thread does), and is resumed once, when
// its head (or its end) is there; socket and timer events are taken on the I/O thread.
// Redirects are not followed here (the client follows them itself), so a transfer is one
// exchange with one server.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ovik::http {

enum class Method { Get, Post, Patch, Delete };

class RootStore;

// Bodies beyond this many bytes are treated as unreadable, so that a hostile or
// broken server cannot exhaust memory.
inline constexpr std::size_t max_body_bytes = 32u * 1024u * 1024u;

struct Exchange {
  Method method = Method::Get;
  std::string url;                   // absolute http or https URL
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;
  std::string user_agent;
  std::chrono::steady_clock::time_point deadline;  // for the whole exchange, body included
  std::string proxy;                               // "" for none
  std::string no_proxy;                            // hosts that bypass the proxy
  // Roots the server (and an https proxy) is checked against; null: the compiled-in
  // public roots.
  std::shared_ptr<const RootStore> roots;
};

struct Head {
  long status = 0;
  std::optional<std::string> location;
};

enum class HeadError { Send, Build };

class Transfer;
struct CurlDriver;
struct CurlShare;

class CurlSession {
 public:
  // Null when curl cannot set up the I/O thread's multi handle or the client's share.
  // ex names the runtime whose I/O thread drives the session.
  static std::shared_ptr<CurlSession> create(const boost::asio::any_io_executor& ex);

  std::shared_ptr<Transfer> start(Exchange exchange);

  CurlSession(std::shared_ptr<CurlDriver> driver, std::shared_ptr<CurlShare> share)
      : driver_(std::move(driver)), share_(std::move(share)) {}

 private:
  std::shared_ptr<CurlDriver> driver_;
  // Dropped with the session: its idle connections close then.
  std::shared_ptr<CurlShare> share_;
};

// One exchange. Awaiting head() sends it; then either await body() or drop the
// transfer (destroying it aborts the exchange without reading further).
class Transfer {
 public:
  ~Transfer();
  // The status and Location of the final response head (informational heads are
  // skipped), or why none arrived.
  boost::asio::awaitable<std::variant<Head, HeadError>> head();
  // The whole body; none when it cannot be read to its end before the deadline or
  // grows beyond max_body_bytes.
  boost::asio::awaitable<std::optional<std::string>> body();

  struct State;
  explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovik::http
