#include "api/oauth/sign_in.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "api/model/records.hpp"
#include "api/oauth/pkce.hpp"
#include "support/text.hpp"
#include "url/url.hpp"

namespace ovik::oauth {

namespace asio = boost::asio;

Result<std::string> build_authorize_url(const std::string& base, const std::string& client_id,
                                        const std::string& redirect_uri,
                                        const std::string& code_challenge,
                                        const std::string& state) {
  auto url = parse_url(base + "/oauth/authorize");
  if (!url) return fail("Ungültige OAuth-Authorize-URL.");
  url->append_query_pairs({{"client_id", client_id},
                           {"redirect_uri", redirect_uri},
                           {"response_type", "code"},
                           {"code_challenge", code_challenge},
                           {"code_challenge_method", "S256"},
                           {"state", state},
                           {"scope", "desktop"}});
  return url->href();
}

namespace {

// Requests are built outside the coroutines: GCC 12 mishandles braced temporaries
// that live across a co_await.
http::ServiceRequest register_request(const std::string& redirect_uri) {
  http::ServiceRequest request;
  request.method = http::Method::Post;
  request.path = "/oauth/register";
  request.body = json::Value::Object{{"client_name", "Ovik Bar (Windows)"},
                                     {"redirect_uris", json::Value::Array{redirect_uri}}};
  request.failure_prefix = "OAuth-Registrierung fehlgeschlagen: ";
  return request;
}

http::ServiceRequest token_request(std::string client_id, std::string code,
                                   std::string code_verifier, std::string redirect_uri) {
  http::ServiceRequest request;
  request.method = http::Method::Post;
  request.path = "/oauth/token";
  request.body = json::Value::Object{{"client_id", std::move(client_id)},
                                     {"code", std::move(code)},
                                     {"code_verifier", std::move(code_verifier)},
                                     {"grant_type", "authorization_code"},
                                     {"redirect_uri", std::move(redirect_uri)}};
  request.failure_prefix = "Token-Austausch fehlgeschlagen: ";
  return request;
}

// The opener's failure that comes while the sign-in waits; sent from any thread.
using LateFailure =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

asio::awaitable<std::string> late_failure(std::shared_ptr<LateFailure> channel) {
  auto [ignored, error] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return error;
}

}  // namespace

runtime::Task<Result<std::string>> register_oauth_client(http::HttpClient& client, std::string base,
                                                         std::string redirect_uri) {
  http::ServiceRequest request = register_request(redirect_uri);
  http::ReadAs<RegisterClientResponse> read_as{"Ungültige OAuth-Antwort: ",
                                               &read_register_client_response};
  auto answer = co_await http::send_service_request(client, std::move(base), std::move(request),
                                                    std::move(read_as));
  if (!answer) co_return fail(std::move(answer).error());
  std::string client_id = std::move(answer->client_id);
  co_return client_id;
}

runtime::Task<Result<std::string>> exchange_oauth_code(http::HttpClient& client, std::string base,
                                                       std::string client_id, std::string code,
                                                       std::string code_verifier,
                                                       std::string redirect_uri) {
  http::ServiceRequest request = token_request(std::move(client_id), std::move(code),
                                               std::move(code_verifier), std::move(redirect_uri));
  http::ReadAs<OAuthTokenResponse> read_as{"Token-Antwort ungültig: ", &read_oauth_token_response};
  auto answer = co_await http::send_service_request(client, std::move(base), std::move(request),
                                                    std::move(read_as));
  if (!answer) co_return fail(std::move(answer).error());
  std::string token = std::move(answer->access_token);
  co_return token;
}

runtime::Task<Result<OAuthGrant>> obtain_oauth_grant(std::string server_url, UrlOpener open_url,
                                                     std::chrono::milliseconds callback_deadline) {
  // 1. The address as it will be stored: trimmed, trailing "/" removed.
  std::string address(trim_white_space(server_url));
  while (!address.empty() && address.back() == '/') address.pop_back();

  // 2. The request base.
  auto base = http::normalize_server_url(address);
  if (!base) co_return fail(std::move(base).error());

  // 3, 4. The loopback listener and the redirect URI.
  auto listener = bind_loopback_listener();
  if (!listener) {
    co_return fail("Lokaler OAuth-Callback-Port konnte nicht geöffnet werden: " + listener.error());
  }
  auto port = listener_port(*listener);
  if (!port) co_return fail("Lokale Adresse nicht lesbar: " + port.error());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  // The wait needs to tell the user's browser from others' processes; where the system
  // cannot tell them, the sign-in ends before anyone is sent to the browser. What this
  // opens goes with the listener to the wait, which needs nothing more once the browser
  // is open.
  auto checked = check_socket_owners(std::move(*listener));
  if (!checked) co_return fail(std::move(checked).error());

  // 5, 6. One client for both requests; the registration.
  auto executor = co_await asio::this_coro::executor;
  auto client = http::build_http_client(executor);
  if (!client) co_return fail(std::move(client).error());
  // Arguments of awaited calls are named locals: GCC 12 can destroy temporaries of a
  // co_await expression twice.
  std::string register_base = *base;
  std::string register_redirect = redirect_uri;
  auto client_id = co_await register_oauth_client(*client, std::move(register_base),
                                                  std::move(register_redirect));
  if (!client_id) co_return fail(std::move(client_id).error());

  // 7-9. Verifier, challenge, state.
  const std::string verifier = random_url_token(32);
  const std::string challenge = code_challenge_s256(verifier);
  const std::string state = random_url_token(24);

  // 10, 11. The authorize page in the browser.
  auto authorize = build_authorize_url(*base, *client_id, redirect_uri, challenge, state);
  if (!authorize) co_return fail(std::move(authorize).error());
  const std::string browser_failed = "Browser konnte nicht geöffnet werden: ";
  auto failed_later = std::make_shared<LateFailure>(executor, 1);
  auto tell = [failed_later](std::string error) {
    (void)failed_later->try_send(boost::system::error_code{}, std::move(error));
  };
  if (auto opened = open_url(*authorize, std::move(tell)); !opened) {
    co_return fail(browser_failed + opened.error());
  }

  // 12. The wait holds no thread, so no pool bounds how many sign-ins wait at once; it
  // owns and closes the listener. A browser that fails meanwhile ends it.
  using namespace asio::experimental::awaitable_operators;
  std::variant<Result<std::string>, std::string> ended;
  std::optional<std::string> broke_off;
  try {
    auto wait = wait_for_oauth_callback(std::move(*checked), state, callback_deadline);
    auto race = std::move(wait) || late_failure(failed_later);
    ended = co_await std::move(race);
  } catch (const std::exception& e) {
    broke_off = e.what();
  }
  if (broke_off) co_return fail("OAuth-Callback abgebrochen: " + *broke_off);
  if (ended.index() == 1) co_return fail(browser_failed + std::get<1>(ended));
  Result<std::string> waited = std::move(std::get<0>(ended));
  if (!waited) co_return fail(std::move(waited).error());

  // 13. The code for the token.
  std::string exchange_base = *base;
  std::string code = std::move(*waited);
  std::string exchange_verifier = verifier;
  std::string exchange_redirect = redirect_uri;
  auto token = co_await exchange_oauth_code(
      *client, std::move(exchange_base), std::move(*client_id), std::move(code),
      std::move(exchange_verifier), std::move(exchange_redirect));
  if (!token) co_return fail(std::move(token).error());
  co_return OAuthGrant{std::move(address), std::move(*token)};
}

}  // namespace ovik::oauth
