/*
 * Sends one service request through the curl session and turns every outcome into a finished
 * message. send_request builds a fresh exchange for each hop, with the bearer header, the compact
 * JSON body, a proxy from the environment and one shared deadline. It follows up to ten redirects
 * itself and hands back a Response on 2xx; any other status becomes api_error_text built from the
 * body. Messages show URLs only through without_credentials, which strips user name and password.
 * send_service_request and the template in the header differ only in whether a 2xx body is read.
 */
#include "api/http/client.hpp"

#include <algorithm>
#include <cstdlib>

#include <curl/curl.h>

#include "api/model/records.hpp"
#include "support/text.hpp"
#include "url/url.hpp"

namespace ovik::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view builder_error = "builder error";

std::string with_url(std::string_view kind, const Url& url) {
  return std::string(kind) + " for url (" + without_credentials(url.href()) + ")";
}

bool has_credentials(const Url& url) {
  return !url.username().empty() || !url.password().empty();
}

// Drops "user:password@" by the URL parser's own rule for http and https: after the
// scheme any slashes and backslashes; the authority ends at a slash, backslash, "?"
// or "#"; the credentials end at its last "@".
std::string cut_userinfo(std::string_view text) {
  std::string out(text);
  const std::size_t colon = out.find(':');
  if (colon == std::string::npos) return out;
  const std::size_t start = out.find_first_not_of("/\\", colon + 1);
  if (start == std::string::npos) return out;
  const std::size_t end = std::min(out.find_first_of("/\\?#", start), out.size());
  const std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
  // An "@" in the path or query lies at or past end and is not found. One found before start
  // belongs to the scheme part, so the text is kept.
  if (at == std::string::npos || at < start) return out;
  out.erase(start, at + 1 - start);
  return out;
}

// Header values may not carry control characters (a line break would end the header).
bool is_header_value(std::string_view v) {
  for (unsigned char c : v) {
    // Tab is the only control character let through; DEL also counts as a control character.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::uint16_t effective_port(const Url& u) {
  if (u.port_number()) return *u.port_number();
  return u.scheme() == "https" ? 443 : 80;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() &&
         effective_port(a) == effective_port(b);
}

// What curl itself would take as a proxy: a URL (the scheme may be left out) with a
// host and a proxy scheme curl speaks.
bool is_usable_proxy(const char* value) {
  CURLU* u = curl_url();
  if (!u) return false;
  // GUESS_SCHEME lets a value without a scheme, such as host:port, parse with a guessed one.
  // NON_SUPPORT_SCHEME parses unknown schemes, so the list below rejects them rather than the
  // parser.
  bool ok = curl_url_set(u, CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) {
    const std::string_view s = scheme;
    ok = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
         s == "socks5h";
  }
  // These run on every path; curl_free accepts the null pointer that a failed get leaves.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

// A value that names no usable proxy is passed over, as if unset: other programs
// connect directly then, rather than fail every request.
const char* env_value(const char* upper, const char* lower, bool proxy) {
  // The upper-case name wins when both are set and usable. An unset or empty value, or an unusable
  // proxy value, falls through to the lower-case name.
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v && (!proxy || is_usable_proxy(v))) return v;
  }
  return nullptr;
}

struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};

// Only the usual environment variables, in upper or lower case, pick a proxy.
ProxyChoice proxy_for(const Url& url) {
  ProxyChoice c;
  // Chosen anew for each hop, since a redirect may change the scheme and so the variable that
  // applies.
  const char* p = url.scheme() == "https" ? env_value("HTTPS_PROXY", "https_proxy", true)
                                          : env_value("HTTP_PROXY", "http_proxy", true);
  if (!p) p = env_value("ALL_PROXY", "all_proxy", true);
  if (p) c.proxy = p;
  // NO_PROXY is passed on without the proxy check.
  if (const char* n = env_value("NO_PROXY", "no_proxy", false)) c.no_proxy = n;
  return c;
}

}  // namespace

std::string without_credentials(std::string_view url) {
  Result<Url> parsed = parse_url(url);
  // Text that does not parse, or has no credentials, is returned unchanged, as typed.
  if (!parsed || !has_credentials(*parsed)) return std::string(url);
  std::string cut = cut_userinfo(url);
  // Reparsing the cut text confirms the credentials are really gone before it is used.
  Result<Url> check = parse_url(cut);
  if (check && !has_credentials(*check)) return cut;
  // Text the simple cut misreads (tabs or line breaks inside): the serialisation.
  return cut_userinfo(parsed->href());
}

asio::awaitable<std::optional<std::string>> Response::read_body() {
  // Moving the transfer out makes any second call answer none.
  if (!transfer_) co_return std::nullopt;
  auto transfer = std::move(transfer_);
  co_return co_await transfer->body();
}

Result<std::string> normalize_server_url(std::string_view address) {
  std::string_view text = trim_white_space(address);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  Result<Url> url = parse_url(text);
  if (!url) return fail("Ungültige Server-URL.");
  if (url->scheme() != "http" && url->scheme() != "https") {
    return fail("Server-URL muss mit https:// oder http:// beginnen.");
  }
  return std::string(text);
}

Result<HttpClient> build_http_client(asio::any_io_executor ex, HttpClientOptions options) {
  auto session = CurlSession::create(std::move(ex));
  if (!session) return fail("HTTP-Client-Fehler: " + std::string(builder_error));
  return HttpClient(std::move(session), std::move(options));
}

asio::awaitable<Result<Response>> send_request(HttpClient& client, std::string base,
                                               ServiceRequest request) {
  const std::string& prefix = request.failure_prefix;
  Result<Url> parsed = parse_url(base + request.path);
  if (!parsed) co_return fail(prefix + std::string(builder_error));
  Url url = std::move(*parsed);

  std::optional<std::string> authorization;
  if (request.token) {
    std::string_view token = trim_white_space(*request.token);
    // A token with a line break would split the header, so it fails as a builder error before
    // anything is sent.
    if (!is_header_value(token)) co_return fail(prefix + std::string(builder_error));
    authorization = "Authorization: Bearer " + std::string(token);
  }
  std::optional<std::string> body;
  if (request.body) body = json::to_compact(*request.body);

  Method method = request.method;
  // One deadline covers the whole redirect chain, so all hops together still end at the client's
  // time-out.
  const auto deadline = std::chrono::steady_clock::now() + client.timeout();
  // The exchange is rebuilt on every pass, because URL, method, body and token may each change
  // between hops.
  for (int redirects = 0;; ++redirects) {
    Exchange x;
    x.method = method;
    x.url = url.href();
    x.headers.push_back("Accept: application/json");
    if (authorization) x.headers.push_back(*authorization);
    if (body) x.headers.push_back("Content-Type: application/json");
    x.body = body;
    x.user_agent = std::string(user_agent);
    x.deadline = deadline;
    ProxyChoice proxy = proxy_for(url);
    x.proxy = std::move(proxy.proxy);
    x.no_proxy = std::move(proxy.no_proxy);
    x.roots = client.roots();

    std::shared_ptr<Transfer> transfer = client.session().start(std::move(x));
    if (!transfer) co_return fail(prefix + with_url("error sending request", url));
    std::variant<Head, HeadError> head = co_await transfer->head();
    if (std::holds_alternative<HeadError>(head)) {
      if (std::get<HeadError>(head) == HeadError::Build)
        co_return fail(prefix + std::string(builder_error));
      co_return fail(prefix + with_url("error sending request", url));
    }
    const Head& h = std::get<Head>(head);
    // A redirect status without Location is not followed; it ends below as a non-2xx answer with
    // its message.
    if (is_followed_redirect(h.status) && h.location) {
      // redirects counts the hops already followed, so at most ten redirects are followed and the
      // eleventh is refused.
      if (redirects >= 10) co_return fail(prefix + with_url("error following redirect", url));
      // A relative Location resolves against the current hop's URL.
      Result<Url> next = parse_url(*h.location, &url);
      if (!next || (next->scheme() != "http" && next->scheme() != "https")) {
        co_return fail(prefix + with_url("error following redirect", url));
      }
      // The token stays with the server it was given for.
      if (!same_origin(url, *next)) authorization.reset();
      // 303 turns any method but GET into GET, while 301 and 302 do so only for POST; 307 and 308
      // keep the method and body. Dropping the body also drops Content-Type on the next hop.
      if (h.status == 303 || ((h.status == 301 || h.status == 302) && method == Method::Post)) {
        if (method != Method::Get) {
          method = Method::Get;
          body.reset();
        }
      }
      // The origin check compares against the previous hop, so a token dropped on leaving its
      // origin stays dropped even if a later hop returns there.
      url = std::move(*next);
      continue;  // dropping the transfer abandons the redirect's body
    }
    Response response(h.status, std::move(transfer));
    // Only 2xx succeeds. A status message gets no caller prefix.
    if (h.status >= 200 && h.status <= 299) co_return response;
    std::string message = co_await api_error_message(response);
    co_return fail(std::move(message));
  }
}

asio::awaitable<Result<void>> send_service_request(HttpClient& client, std::string base,
                                                   ServiceRequest request) {
  auto op = send_request(client, std::move(base), std::move(request));
  Result<Response> response = co_await std::move(op);
  if (!response) co_return fail(std::move(response).error());
  co_return Result<void>{};
}

std::string api_error_text(long status, const std::optional<std::string>& body) {
  if (body) {
    // Invalid UTF-8 is replaced rather than rejected, so such a body can still yield its message.
    Result<ApiErrorPayload> payload = read_api_error_payload(utf8_lossy(*body));
    if (payload) {
      // message wins over error_description. A payload with neither falls through to the status
      // text, for example "Server antwortete mit HTTP 503".
      if (payload->message) return *payload->message;
      if (payload->error_description) return *payload->error_description;
    }
  }
  if (status == 401) return "Sitzung abgelaufen oder ungültiges Token. Bitte neu verbinden.";
  return "Server antwortete mit HTTP " + std::to_string(status);
}

asio::awaitable<std::string> api_error_message(Response& response) {
  const long status = response.status();
  // A body that cannot be read whole gives none, and so the status text alone.
  std::optional<std::string> body = co_await response.read_body();
  co_return api_error_text(status, body);
}

}  // namespace ovik::http
