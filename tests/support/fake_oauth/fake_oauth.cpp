/*
 * Serves the fake service's OAuth endpoints and fetches opened URLs for tests.
 * install_oauth_routes makes one shared State and captures it in three route handlers, so clients,
 * codes and counters persist across requests and are read through the FakeOAuth accessors, always
 * under the state's mutex. A registration stores a client id with its redirect URI. Authorize
 * checks its query against that entry and issues a single-use code bound to client, redirect URI
 * and challenge. The token route accepts a code once, only if every field matches and the
 * verifier's S256 challenge equals the stored one. TestBrowser fetches each URL with libcurl on
 * its own thread and joins them all on destruction.
 */
#include "fake_oauth.hpp"

#include <map>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "api/oauth/pkce.hpp"
#include "url/url.hpp"

namespace ovik::testing {

struct FakeOAuth::State {
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex;
  bool deny = false;
  std::string access_token = "oauth-access-token";
  std::map<std::string, std::string> clients;  // client id -> redirect URI
  struct Grant {
    std::string client_id, redirect_uri, challenge;
  };
  std::map<std::string, Grant> codes;
  int registrations = 0;
  int exchanges = 0;
  // One counter for both client ids and codes, so none repeat: the first registration is client-1
  // and its code code-2.
  int next = 1;
};

void FakeOAuth::deny(bool on) {
  std::lock_guard lock(state->mutex);
  state->deny = on;
}
void FakeOAuth::set_access_token(std::string token) {
  std::lock_guard lock(state->mutex);
  state->access_token = std::move(token);
}
int FakeOAuth::registrations() const {
  std::lock_guard lock(state->mutex);
  return state->registrations;
}
int FakeOAuth::exchanges() const {
  std::lock_guard lock(state->mutex);
  return state->exchanges;
}

namespace {

// The error body carries both error and error_description.
Reply oauth_error(unsigned status, std::string_view error, std::string_view description) {
  return Reply::json(status,
                     boost::json::object{{"error", error}, {"error_description", description}});
}

// Absent or non-string members give nullopt, which then compares unequal to any expected text.
std::optional<std::string> text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Any port is accepted; only scheme, host and path are checked.
bool is_loopback_callback(const std::string& uri) {
  auto url = parse_url(uri);
  return url && url->scheme() == "http" && url->hostname() == "127.0.0.1" &&
         url->pathname() == "/callback";
}

}  // namespace

FakeOAuth install_oauth_routes(FakeService& service) {
  FakeOAuth oauth;
  oauth.state = std::make_shared<FakeOAuth::State>();
  auto st = oauth.state;

  service.add_route("POST", "/oauth/register", [st](Context& ctx) {
    auto body = ctx.json_body();
    if (!body) return oauth_error(400, "invalid_client_metadata", "body is not an object");
    const auto* uris = body->if_contains("redirect_uris");
    // Exactly one redirect URI, a string, and a loopback callback.
    if (!uris || !uris->is_array() || uris->as_array().size() != 1 ||
        !uris->as_array()[0].is_string() ||
        !is_loopback_callback(std::string(uris->as_array()[0].as_string()))) {
      return oauth_error(400, "invalid_redirect_uri", "a loopback callback is required");
    }
    std::lock_guard lock(st->mutex);
    // The id is taken under the lock, so concurrent registrations get distinct ids.
    const std::string id = "client-" + std::to_string(st->next++);
    st->clients[id] = std::string(uris->as_array()[0].as_string());
    ++st->registrations;
    return Reply::json(
        201, boost::json::object{
                 {"client_id", id}, {"client_id_issued_at", 1765600000}, {"redirect_uris", *uris}});
  });

  service.add_route("GET", "/oauth/authorize", [st](Context& ctx) {
    // Parsed from the raw target; a repeated key keeps its last value.
    const auto at = ctx.request.target.find('?');
    std::map<std::string, std::string> q;
    if (at != std::string::npos) {
      for (auto& [k, v] : form_urlencoded_parse(ctx.request.target.substr(at + 1))) q[k] = v;
    }
    std::lock_guard lock(st->mutex);
    // operator[] inserts an empty string for a missing parameter, so a missing client_id,
    // redirect_uri or state fails the checks below.
    const auto client = st->clients.find(q["client_id"]);
    if (client == st->clients.end() || client->second != q["redirect_uri"] ||
        q["response_type"] != "code" || q["code_challenge_method"] != "S256" ||
        q["scope"] != "desktop" || q["code_challenge"].size() != 43 || q["state"].empty()) {
      return Reply::message(400, "invalid authorize request");
    }
    QueryPairs back;
    // Denial still needs a valid request, and it returns the state so the client can match it.
    if (st->deny) {
      back = {{"error", "access_denied"}, {"state", q["state"]}};
    } else {
      const std::string code = "code-" + std::to_string(st->next++);
      st->codes[code] = {client->first, client->second, q["code_challenge"]};
      back = {{"code", code}, {"state", q["state"]}};
    }
    // Redirects to the registered URI, not to the one in the query.
    return Reply::redirect(302, client->second + "?" + form_urlencoded_serialize(back));
  });

  service.add_route("POST", "/oauth/token", [st](Context& ctx) {
    auto body = ctx.json_body();
    if (!body) return oauth_error(400, "invalid_request", "body is not an object");
    const auto code = text_member(*body, "code");
    const auto verifier = text_member(*body, "code_verifier");
    std::lock_guard lock(st->mutex);
    // Without a code, grant is end() and the request fails as invalid_grant.
    const auto grant = code ? st->codes.find(*code) : st->codes.end();
    // Short-circuit order: grant->second is read only after grant is known to be valid.
    if (grant == st->codes.end() || text_member(*body, "grant_type") != "authorization_code" ||
        text_member(*body, "client_id") != grant->second.client_id ||
        text_member(*body, "redirect_uri") != grant->second.redirect_uri || !verifier ||
        oauth::code_challenge_s256(*verifier) != grant->second.challenge) {
      return oauth_error(400, "invalid_grant", "Der Code ist ungültig.");
    }
    // Erased so a second exchange of the same code fails.
    st->codes.erase(grant);
    ++st->exchanges;
    return Reply::json(200, boost::json::object{{"access_token", st->access_token},
                                                {"token_type", "Bearer"},
                                                {"refresh_token", "refresh-ignored"},
                                                {"expires_in", 3600},
                                                {"scope", "desktop"}});
  });
  return oauth;
}

TestBrowser::~TestBrowser() {
  std::lock_guard lock(mutex_);
  // Waits for every visit; each can take up to the 20 s curl timeout.
  for (auto& visit : visits_) visit.join();
}

void TestBrowser::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  // The URL is copied into the thread, which outlives this call.
  visits_.emplace_back([url] {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Keeps loopback requests off any proxy set in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    // The result is ignored; the tests check the effects on the listener instead.
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });
}

std::vector<std::string> TestBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace ovik::testing
