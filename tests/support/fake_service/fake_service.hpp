#pragma once
// A stand-in for the Ovik service: a real HTTP/1.1 server on 127.0.0.1 (port 0 picks a
// free one) that serves the desktop endpoints over an in-memory day, checks the
// bearer token, records every request and can be told to misbehave per route.
//
//   FakeService svc({.token = "secret"});
//   co_await fetch_desktop_state(svc.base_url(), "secret");
//   svc.set_behavior("GET", "/api/v1/desktop/state", {.mode = Misbehave::NoAnswer});
//   svc.requests().back().body
//
// More endpoints (e.g. OAuth) join with add_route; a handler runs under the service's
// lock and may read and change the state through its Context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace ovik::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  HeaderList headers;  // in the order received
  std::string body;    // the bytes received
  // Values of a header, case-insensitive name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// When the service read one request and answered it (its own share of a call, for the
// benchmarks): writing the answer lasts as long as the client takes to read it.
struct ServedRequest {
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point read;      // the request read whole
  std::chrono::steady_clock::time_point answered;  // the answer ready to be written
  std::chrono::steady_clock::time_point written;   // the answer taken whole by the client
};

struct Reply {
  unsigned status = 200;
  std::string body;
  HeaderList headers;  // Content-Type application/json is added for a non-empty body without one
  static Reply json(unsigned status, const boost::json::value& body);
  static Reply message(unsigned status, std::string_view text);  // {"message": text}
  static Reply redirect(unsigned status, std::string location);
};

enum class Misbehave {
  None,
  NoAnswer,     // read the request, then send nothing until the client gives up
  StallBody,    // send the head and body_bytes of the body, then nothing more
  CloseEarly,   // read the request and close the connection without an answer
  CloseInBody,  // send the head and body_bytes of the body, then close
};

struct Behavior {
  std::optional<Reply> reply{};  // replaces the route's own answer
  std::chrono::milliseconds delay{0};
  Misbehave mode = Misbehave::None;
  std::size_t body_bytes = 0;
};

// An answer held back: its request is read and its answer decided when it comes, as
// ever, and nothing is written until release() (or until the service ends).
class HeldAnswer {
 public:
  // Waits until the request has come, at most `limit`; false when it has not.
  bool wait_arrived(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void release() const;

  struct Impl;
  explicit HeldAnswer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct Context {
  const RecordedRequest& request;
  std::vector<std::string> params;  // the "{}" segments of the route pattern
  boost::json::object& state;       // the current DesktopState, without derived fields
  // Parses the request body as a JSON object; none when it is not one.
  std::optional<boost::json::object> json_body() const;
};

using Handler = std::function<Reply(Context&)>;

struct FakeServiceOptions {
  std::uint16_t port = 0;
  bool tls = false;  // HTTPS with a self-signed certificate made at start
  std::optional<std::string> token = std::string("test-token");  // none: any or no token
  std::optional<boost::json::value> state{};  // a DesktopState; the built-in day when none
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://…"
  // PEM of the self-signed certificate (TLS only).
  const std::string& certificate_pem() const;

  // Routes are matched in order of adding, the built-in ones first; "{}" matches one
  // path segment.
  void add_route(std::string method, std::string pattern, Handler handler);
  // For method and exact path ("" method: any). Cleared by clear_behaviors.
  void set_behavior(std::string method, std::string path, Behavior behavior);
  void clear_behaviors();
  // Holds the answer to the next request for method and exact path; the requests after
  // it are answered as ever. Holds for one route are taken in the order they were made.
  HeldAnswer hold_next(std::string method, std::string path);

  std::vector<RecordedRequest> requests() const;
  // The requests answered in full, in the order their answers were written.
  std::vector<ServedRequest> served() const;
  // Clears both the recorded and the served requests.
  void clear_requests();

  boost::json::value state() const;  // the DesktopState as GET would answer it
  void set_state(const boost::json::value& desktop_state);
  void set_token(std::optional<std::string> token);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The built-in day: a user with two workspaces, clients, projects, two entries of
// today and two pending signals.
boost::json::value sample_desktop_state();

// The built-in day grown with finished entries of today until its text has at least
// `bytes` characters, then with projects until it has `projects` of them.
boost::json::value grown_desktop_state(std::size_t bytes, std::size_t projects = 0);

}  // namespace ovik::testing
