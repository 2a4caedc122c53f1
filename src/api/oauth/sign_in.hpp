#pragma once
// Browser sign-in up to the access token: client registration, PKCE, the authorize
// page in the browser, the loopback callback and the code exchange. Storing the token
// and refreshing belong to the application core.

#include <chrono>
#include <functional>
#include <string>

#include "api/http/client.hpp"
#include "api/oauth/callback_listener.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace ovik::oauth {

// Opens a URL with the system's default handler, waiting for no browser; the failure is
// the opener's text. A failure that shows only later (the browser's starter ends with an
// error) goes to `late_failure`, at most once, from any thread.
using UrlOpener = std::function<Result<void>(const std::string& url,
                                             std::function<void(std::string)> late_failure)>;

struct OAuthGrant {
  // The address as the user gave it, trimmed and without trailing "/": what is stored.
  std::string server_address;
  std::string access_token;
};

// Runs the sign-in from the page's `serverUrl` to the access token, on the executor it is
// awaited from.
runtime::Task<Result<OAuthGrant>> obtain_oauth_grant(
    std::string server_url, UrlOpener open_url,
    std::chrono::milliseconds callback_deadline = kCallbackDeadline);

// The authorize URL's text: the base followed by "/oauth/authorize", with the seven pairs.
Result<std::string> build_authorize_url(const std::string& base, const std::string& client_id,
                                        const std::string& redirect_uri,
                                        const std::string& code_challenge,
                                        const std::string& state);

runtime::Task<Result<std::string>> register_oauth_client(http::HttpClient& client, std::string base,
                                                         std::string redirect_uri);

runtime::Task<Result<std::string>> exchange_oauth_code(http::HttpClient& client, std::string base,
                                                       std::string client_id, std::string code,
                                                       std::string code_verifier,
                                                       std::string redirect_uri);

}  // namespace ovik::oauth
