#pragma once
// The one road to the service: address check, the per-operation client, the request
// steps and the text for a failed answer.
//
//   Result<std::string> base = normalize_server_url(" https://ovik.example/ ");
//   boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
//   Result<HttpClient> client = build_http_client(ex);
//   ServiceRequest req;
//   req.method = Method::Post;
//   req.path = "/oauth/register";                      // appended to the base as text
//   req.body = json::Value::Object{{"client_name", "…"}};  // none: no body, no Content-Type
//   req.failure_prefix = "OAuth-Registrierung fehlgeschlagen: ";
//   auto op = send_service_request(*client, *base, std::move(req),
//                                  ReadAs<RegisterClientResponse>{"Ungültige OAuth-Antwort: ",
//                                                                 &read_register_client_response});
//   Result<RegisterClientResponse> r = co_await std::move(op);  // or, without ReadAs, drop it
//
// Every failure is the finished user-facing message. A client may send several
// requests (browser sign-in); it is released when dropped. The executor only drives
// the client's I/O; any runtime executor will do.
//
// g++ 12 may destroy temporaries twice in a full expression that holds a co_await:
// create an operation in one statement and co_await it in the next, as above.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/http/root_certificates.hpp"
#include "api/http/transport.hpp"
#include "json/writer.hpp"
#include "support/result.hpp"

namespace ovik::http {

inline constexpr std::string_view user_agent = "OvikBar/0.4.0";

struct HttpClientOptions {
  // Whole request, connection and TLS set-up to the end of the body.
  std::chrono::milliseconds timeout{15'000};
  // Roots the server certificate is checked against, in place of the compiled-in
  // public roots (tests: their own authority). Never read from a file.
  std::shared_ptr<const RootStore> root_certificates = nullptr;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<CurlSession> session, HttpClientOptions options)
      : session_(std::move(session)),
        timeout_(options.timeout),
        roots_(std::move(options.root_certificates)) {}
  CurlSession& session() { return *session_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Null: the compiled-in public roots.
  const std::shared_ptr<const RootStore>& roots() const { return roots_; }

 private:
  std::shared_ptr<CurlSession> session_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const RootStore> roots_;
};

// A response whose head has arrived. Read its body at most once, or drop it unread.
class Response {
 public:
  Response(long status, std::shared_ptr<Transfer> transfer)
      : status_(status), transfer_(std::move(transfer)) {}
  long status() const { return status_; }
  // The whole body, or none when it cannot be read to its end.
  boost::asio::awaitable<std::optional<std::string>> read_body();

 private:
  long status_;
  std::shared_ptr<Transfer> transfer_;
};

// Trimmed, trailing "/" removed, checked as an absolute http(s) URL; the text as typed.
Result<std::string> normalize_server_url(std::string_view address);

// The address or URL as messages show it: as given, but without a user name and
// password, which are secrets.
std::string without_credentials(std::string_view url);

// A new client; "HTTP-Client-Fehler: builder error" when it cannot be set up.
Result<HttpClient> build_http_client(boost::asio::any_io_executor ex,
                                     HttpClientOptions options = {});

struct ServiceRequest {
  Method method = Method::Get;
  std::string path;                  // appended to the base as text
  std::optional<std::string> token;  // bearer token, trimmed when sent; none: no Authorization
  std::optional<json::Value> body;   // written compactly, keys in byte order
  std::string failure_prefix;        // before the client's text when no response head arrives
};

// How a 2xx answer is read: the whole body through `read`, failures as
// read_failure_prefix + "error decoding response body".
template <class T>
struct ReadAs {
  std::string read_failure_prefix;
  Result<T> (*read)(std::string_view body);
};

// Sends the request and tests the status: 2xx gives the response, any other status
// the text of api_error_message. The building block of the two forms below.
boost::asio::awaitable<Result<Response>> send_request(HttpClient& client, std::string base,
                                                      ServiceRequest request);

// Drops a 2xx answer unread.
boost::asio::awaitable<Result<void>> send_service_request(HttpClient& client, std::string base,
                                                          ServiceRequest request);

inline constexpr std::string_view decode_error_text = "error decoding response body";

// Reads a 2xx answer whole as T.
template <class T>
boost::asio::awaitable<Result<T>> send_service_request(HttpClient& client, std::string base,
                                                       ServiceRequest request, ReadAs<T> read_as) {
  auto op = send_request(client, std::move(base), std::move(request));
  Result<Response> response = co_await std::move(op);
  if (!response) co_return fail(std::move(response).error());
  std::optional<std::string> body = co_await response->read_body();
  if (!body) co_return fail(read_as.read_failure_prefix + std::string(decode_error_text));
  Result<T> record = read_as.read(*body);
  if (!record) co_return fail(read_as.read_failure_prefix + std::string(decode_error_text));
  co_return record;
}

// The message for a response whose status is outside 200..299; reads its body.
boost::asio::awaitable<std::string> api_error_message(Response& response);
// The same rule on a status and a body already read (none: the body could not be read).
std::string api_error_text(long status, const std::optional<std::string>& body);

}  // namespace ovik::http
