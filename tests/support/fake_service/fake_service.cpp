#include "fake_service.hpp"

#include <array>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace ovik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Compares byte by byte after tolower; the cast to unsigned char keeps tolower away from negative
// char values, which it must not receive.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Empty segments are dropped, so "//a/b/" gives {"a", "b"} and "/" gives an empty list, which
// makes route matching ignore doubled and trailing slashes.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Always renders in UTC with a literal Z suffix; 32 bytes is more than the 20 characters this
// format produces.
std::string format_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads the same layout as format_time but does not check what follows the seconds, so the
// trailing Z is accepted and ignored. timegm treats the fields as UTC, and a string that does not
// match gives nullopt.
std::optional<std::time_t> parse_time(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return timegm(&tm);
}

std::time_t now_seconds() {
  return std::time(nullptr);
}

// Accepts only JSON integers; an unsigned value above INT64_MAX, a double, a string or a null
// pointer all give nullopt.
std::optional<std::int64_t> as_int(const json::value* v) {
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64() && v->as_uint64() <= INT64_MAX)
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// stoll throws on empty or out-of-range text, which becomes nullopt, and `used` must cover the
// whole string, so "12x" is refused while "12" gives 12.
std::optional<std::int64_t> parse_id(const std::string& s) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// "H:MM", "H:MM:SS" or whole minutes.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  // cur is -1 while no digit has been read in the current part, which catches empty parts such as
  // ":30" or "1:" as errors. Each part is capped at a million, so the products below stay far from
  // int64 overflow. Worked: "45" gives 2700, "1:30" gives 5400, "1:30:15" gives 5415, and "1:60"
  // gives nullopt.
  std::vector<std::int64_t> parts;
  std::int64_t cur = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 1'000'000) return std::nullopt;
    } else if (c == ':') {
      if (cur < 0) return std::nullopt;
      parts.push_back(cur);
      cur = -1;
    } else {
      return std::nullopt;
    }
  }
  if (cur < 0) return std::nullopt;
  parts.push_back(cur);
  if (parts.size() == 1) return parts[0] * 60;
  if (parts.size() == 2 && parts[1] < 60) return parts[0] * 3600 + parts[1] * 60;
  if (parts.size() == 3 && parts[1] < 60 && parts[2] < 60)
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
  return std::nullopt;
}

// Replaces a missing or non-array value under `key` with an empty array, so callers can always
// append. The pointer stays valid only until the object is changed again.
json::array* array_of(json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_array()) {
    o[key] = json::array();
    v = o.if_contains(key);
  }
  return &v->as_array();
}

// Returns one past the largest integer `key` in the array, but never less than floor + 1. With
// floor 1000 and the sample entries 501 and 502 it gives 1001, and with floor 100 and projects 101
// to 103 it gives 104.
std::int64_t next_id(const json::array& items, std::string_view key, std::int64_t floor) {
  std::int64_t m = floor;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    if (auto id = as_int(it.as_object().if_contains(key))) m = std::max(m, *id);
  }
  return m + 1;
}

// Returns the first object whose `key` equals `id`, as a pointer into the array that any later
// insertion or erase can invalidate.
json::object* find_by(json::array& items, std::string_view key, std::int64_t id) {
  for (auto& it : items) {
    if (it.is_object() && as_int(it.as_object().if_contains(key)) == id) return &it.as_object();
  }
  return nullptr;
}

// The PEM text of the certificate and its private key, kept so the TLS context can load them and
// tests can trust the certificate.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
Certificate make_certificate() {
  // Builds an X.509 v3 certificate (version index 2) on a fresh P-256 key. The serial is the
  // current time masked to 31 bits so it stays positive, and the validity runs from an hour back,
  // which tolerates small clock differences. The certificate is its own issuer and carries
  // CA:TRUE, so a client can trust it directly as a root. Both parts are then written to memory
  // BIOs and copied out as PEM strings.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(now_seconds() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  Certificate out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  out.cert_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// Header names match case-insensitively, and repeated headers give every value in the order they
// were received.
std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Returns the first matching header's value, or nullopt if there is none.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The Content-Type header is set here; head_text adds no second one when a reply already names its
// type.
Reply Reply::json(unsigned status, const json::value& body) {
  return Reply{status, json::serialize(body), {{"Content-Type", "application/json"}}};
}
Reply Reply::message(unsigned status, std::string_view text) {
  return json(status, json::object{{"message", text}});
}
// Carries an empty body, so head_text writes Content-Length 0 and no Content-Type.
Reply Reply::redirect(unsigned status, std::string location) {
  return Reply{status, "", {{"Location", std::move(location)}}};
}

// Gives nullopt both for unparsable JSON and for valid JSON that is not an object, so handlers
// answer both with one error.
std::optional<json::object> Context::json_body() const {
  boost::system::error_code ec;
  json::value v = json::parse(request.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// Rendezvous between a test thread and a served request. `arrived` tells the test that the request
// reached the hold, and `released` lets the reply continue. Either side may come first, and the
// mutex makes the two orders end the same way.
struct HeldAnswer::Impl {
  explicit Impl(asio::io_context::executor_type ex) : io(ex) {}
  asio::io_context::executor_type io;
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;
  std::function<void()> parked;

  // On the service's thread: the request has come; `resume` goes on once released.
  void park(std::function<void()> resume) {
    std::lock_guard hold(m);
    arrived = true;
    cv.notify_all();
    // Release came before the request arrived, so the coroutine is resumed at once instead of
    // being parked.
    if (released) {
      asio::post(io, std::move(resume));
    } else {
      parked = std::move(resume);
    }
  }
  void release() {
    std::lock_guard hold(m);
    released = true;
    // std::exchange empties `parked`, so a second release cannot post the same continuation twice.
    // Posting to the service's executor means the coroutine resumes on a service thread, not on
    // the thread that called release.
    if (parked) asio::post(io, std::exchange(parked, nullptr));
  }
};

// Returns false if the request has not reached the hold within `limit`; the predicate also covers
// an arrival that came before the wait began.
bool HeldAnswer::wait_arrived(std::chrono::milliseconds limit) const {
  std::unique_lock hold(impl_->m);
  return impl_->cv.wait_for(hold, limit, [&] { return impl_->arrived; });
}

void HeldAnswer::release() const {
  impl_->release();
}

// One route: the HTTP method, the path split into segments where "{}" matches any single segment,
// and the handler to call.
struct Route {
  std::string method;
  std::vector<std::string> pattern;
  Handler handler;
};

// What decide() chose for one request: the Behavior that shapes delivery, the reply to send, and
// an optional hold to wait on before sending.
struct Action {
  Behavior behavior;
  Reply reply;
  std::shared_ptr<HeldAnswer::Impl> hold;
};

// Shared by all service threads. Everything below the mutex is read or written only while it is
// held, and route handlers run under it too, so they can use the state directly.
struct FakeService::Impl {
  FakeServiceOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  Certificate certificate;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::vector<Route> routes;
  // Keyed by (method, path); an empty method matches any method for that path, but an exact key is
  // looked up first.
  std::map<std::pair<std::string, std::string>, Behavior> behaviors;
  // One-shot holds in FIFO order per (method, path), so successive hold_next calls for one path
  // catch successive requests.
  std::map<std::pair<std::string, std::string>, std::deque<std::shared_ptr<HeldAnswer::Impl>>>
      holds;
  std::vector<std::shared_ptr<HeldAnswer::Impl>> every_hold;  // released when the service ends
  std::vector<RecordedRequest> log;
  std::vector<ServedRequest> served;
  std::optional<std::string> token;
  json::object state;                           // current workspace's day
  std::map<std::int64_t, json::object> parked;  // other workspaces' days
  // Start time of the running entry, or nullopt when nothing runs. refresh_running derives live
  // durations from it.
  std::optional<std::time_t> running_since;

  // --- the day -------------------------------------------------------------

  void load_state(const json::value& v) {
    // Anything other than an object starts an empty day.
    state = v.is_object() ? v.as_object() : json::object();
    // These two fields are always recomputed by snapshot(), so stored copies would only go stale.
    state.erase("server_time");
    state.erase("today_total_seconds");
    running_since.reset();
    if (auto* r = state.if_contains("running"); r && r->is_object()) {
      if (auto* s = r->as_object().if_contains("started_at"); s && s->is_string())
        running_since = parse_time(s->as_string());
    }
    // Other workspaces' days are dropped, so a new state begins with only its own workspace.
    parked.clear();
  }

  // Sets the duration to now minus the start, clamped at 0 for a start in the future; it changes
  // nothing when no timer runs.
  void refresh_running(json::object& entry) const {
    if (running_since)
      entry["duration_seconds"] = std::max<std::int64_t>(0, now_seconds() - *running_since);
  }

  // Builds the document clients see: a copy of the state with a fresh server_time and live
  // durations. The total sums every entry's duration_seconds, with a running entry counted at its
  // refreshed value. For the sample day it is 3600 + 1800 = 5400 while nothing runs.
  json::object snapshot() const {
    json::object out = state;
    out["server_time"] = format_time(now_seconds());
    std::int64_t total = 0;
    json::value running = nullptr;
    // An entry flagged is_running in today_entries takes precedence; the stored "running" object
    // is used only when no entry is running.
    if (auto* entries = out.if_contains("today_entries"); entries && entries->is_array()) {
      for (auto& e : entries->as_array()) {
        if (!e.is_object()) continue;
        auto& o = e.as_object();
        if (auto* r = o.if_contains("is_running"); r && r->is_bool() && r->as_bool()) {
          refresh_running(o);
          running = o;
        }
        if (auto d = as_int(o.if_contains("duration_seconds"))) total += *d;
      }
    }
    if (running.is_null()) {
      if (auto* r = out.if_contains("running"); r && r->is_object()) {
        refresh_running(r->as_object());
        running = *r;
      }
    }
    out["running"] = running;
    out["today_total_seconds"] = total;
    return out;
  }

  // array_of can create the array, so this is non-const and may add today_entries to the state.
  json::array& entries() { return *array_of(state, "today_entries"); }

  json::object* project(std::int64_t id) { return find_by(*array_of(state, "projects"), "id", id); }

  // Closes every running entry with its final duration and an end time of now, then clears both
  // the "running" field and running_since so snapshot() shows no timer.
  void stop_running() {
    for (auto& e : entries()) {
      if (!e.is_object()) continue;
      auto& o = e.as_object();
      auto* r = o.if_contains("is_running");
      if (!r || !r->is_bool() || !r->as_bool()) continue;
      refresh_running(o);
      o["is_running"] = false;
      o["ended_at"] = format_time(now_seconds());
    }
    state["running"] = nullptr;
    running_since.reset();
  }

  // Builds an entry with a fresh id (from 1001 upward), copying the project's name, color and
  // client. Unknown projects get a placeholder name, a null color and an empty client. Without
  // `end` the entry runs with duration 0, and with `end` its duration is end minus start.
  json::object make_entry(std::int64_t project_id, json::value description, std::time_t start,
                          std::optional<std::time_t> end, json::array tags) {
    json::object e;
    e["id"] = next_id(entries(), "id", 1000);
    e["project_id"] = project_id;
    json::object* p = project(project_id);
    e["project_name"] = p ? p->at("name") : json::value("Unbekanntes Projekt");
    e["project_color"] = p && p->contains("color") ? p->at("color") : json::value(nullptr);
    e["client_name"] = p && p->contains("client_name") ? p->at("client_name") : json::value("");
    e["description"] = std::move(description);
    e["started_at"] = format_time(start);
    e["ended_at"] = end ? json::value(format_time(*end)) : json::value(nullptr);
    e["is_running"] = !end;
    e["duration_seconds"] = end ? *end - start : 0;
    e["tags"] = std::move(tags);
    e["can_edit"] = true;
    return e;
  }

  // Registers the built-in API. Since decide() takes the first route whose pattern and method both
  // match, these come before any route added through add_route.
  void add_builtin_routes() {
    // What it was asked so far, a line each: "METHOD PATH USER-AGENT" (for tests that
    // run the service in a process of its own). Runs under the lock, as every route.
    routes.push_back({"GET", split_path("/test/requests"), [this](Context&) {
                        Reply reply;
                        reply.headers.emplace_back("Content-Type", "text/plain");
                        for (const auto& request : log) {
                          reply.body += request.method + " " + request.path + " " +
                                        request.header("User-Agent").value_or("") + "\n";
                        }
                        return reply;
                      }});
    // Reports the live snapshot, never the stored state.
    routes.push_back({"GET", split_path("/api/v1/desktop/state"),
                      [this](Context&) { return Reply::json(200, snapshot()); }});

    // Switches the day shown to another workspace. The current day is parked under its workspace
    // id and the target's parked day is restored, or a blank day is made. A missing or unknown
    // workspace_id gives 422 or 404. When the target is already current, or the current day has no
    // workspace id, nothing changes and the reply is just a snapshot.
    routes.push_back({"POST", split_path("/api/v1/desktop/workspace"), [this](Context& c) {
                        auto body = c.json_body();
                        auto id = body ? as_int(body->if_contains("workspace_id")) : std::nullopt;
                        if (!id)
                          return Reply::message(422, "Das Feld workspace_id ist erforderlich.");
                        json::object* target = find_by(*array_of(state, "workspaces"), "id", *id);
                        if (!target) return Reply::message(404, "Workspace nicht gefunden.");
                        auto current = as_int(state["workspace"].is_object()
                                                  ? state["workspace"].as_object().if_contains("id")
                                                  : nullptr);
                        if (current && *current != *id) {
                          json::object ws = *target;
                          json::object keep;
                          // These fields belong to the user, not the workspace, so they carry over
                          // into the day being switched to.
                          for (const char* k : {"user", "workspaces", "can_create_projects"}) {
                            if (auto* v = state.if_contains(k)) keep[k] = *v;
                          }
                          parked[*current] = std::move(state);
                          if (auto it = parked.find(*id); it != parked.end()) {
                            state = std::move(it->second);
                            parked.erase(it);
                          } else {
                            state = json::object{{"running", nullptr},
                                                 {"clients", json::array()},
                                                 {"today_entries", json::array()},
                                                 {"pending_signals", json::array()},
                                                 {"projects", json::array()}};
                          }
                          for (auto& [k, v] : keep) state[k] = v;
                          state["workspace"] = ws;
                          // running_since belongs to the day being left, so it is rebuilt from the
                          // restored entries; a non-string started_at there throws, and decide()
                          // turns that into a 500.
                          running_since.reset();
                          for (auto& e : entries()) {
                            if (e.is_object() && e.as_object().if_contains("is_running") &&
                                e.as_object()["is_running"] == true) {
                              running_since = parse_time(e.as_object()["started_at"].as_string());
                            }
                          }
                        }
                        return Reply::json(200, snapshot());
                      }});

    // Creates a project under an existing client. It fails with 403 unless can_create_projects is
    // true, 400 on a bad body, and 422 on a missing name or an unknown client. The new id comes
    // from next_id with floor 100, which gives 104 on the sample day, and the color is taken from
    // the client.
    routes.push_back(
        {"POST", split_path("/api/v1/projects"), [this](Context& c) {
           auto* can = state.if_contains("can_create_projects");
           if (!can || !can->is_bool() || !can->as_bool()) {
             return Reply::message(403, "Keine Berechtigung, Projekte anzulegen.");
           }
           auto body = c.json_body();
           if (!body) return Reply::message(400, "Ungültiger JSON-Body.");
           auto* name = body->if_contains("name");
           if (!name || !name->is_string() || name->as_string().empty()) {
             return Reply::message(422, "Der Name ist erforderlich.");
           }
           auto client_id = as_int(body->if_contains("client_id"));
           json::object* client =
               client_id ? find_by(*array_of(state, "clients"), "id", *client_id) : nullptr;
           if (!client) return Reply::message(422, "Kunde nicht gefunden.");
           auto* billable = body->if_contains("is_billable");
           json::array& projects = *array_of(state, "projects");
           json::object p{
               {"id", next_id(projects, "id", 100)},
               {"name", *name},
               {"code", nullptr},
               {"color", client->contains("color") ? client->at("color") : json::value(nullptr)},
               {"client_id", *client_id},
               {"client_name", client->at("name")},
               {"is_billable", billable && billable->is_bool() && billable->as_bool()}};
           projects.push_back(p);
           return Reply::json(201, json::object{{"project", p}});
         }});

    // Uses snapshot() so a timer known only from the stored "running" object also counts as
    // running; without one the answer is 409.
    routes.push_back({"POST", split_path("/api/v1/time-entries/stop"), [this](Context&) {
                        auto snap = snapshot();
                        if (snap["running"].is_null())
                          return Reply::message(409, "Es läuft kein Timer.");
                        stop_running();
                        return Reply::json(200, json::object{{"stopped", true}});
                      }});

    // Starts a timer on an existing project. Any running timer is stopped first, so this route
    // never leaves two entries running. An empty description is stored as null, and tags are
    // copied only when given as an array.
    routes.push_back({"POST", split_path("/api/v1/time-entries"), [this](Context& c) {
                        auto body = c.json_body();
                        if (!body) return Reply::message(400, "Ungültiger JSON-Body.");
                        auto project_id = as_int(body->if_contains("project_id"));
                        if (!project_id || !project(*project_id))
                          return Reply::message(422, "Projekt nicht gefunden.");
                        stop_running();
                        json::value desc = nullptr;
                        if (auto* d = body->if_contains("description");
                            d && d->is_string() && !d->as_string().empty()) {
                          desc = *d;
                        }
                        json::array tags;
                        if (auto* t = body->if_contains("tags"); t && t->is_array())
                          tags = t->as_array();
                        const std::time_t now = now_seconds();
                        json::object e = make_entry(*project_id, std::move(desc), now, std::nullopt,
                                                    std::move(tags));
                        entries().push_back(e);
                        running_since = now;
                        return Reply::json(201, e);
                      }});

    // Partly updates one entry. The id must parse and exist (404), and the body must be a JSON
    // object (400). Each of duration, project_id and description is applied only when present.
    routes.push_back({"PATCH", split_path("/api/v1/time-entries/{}"), [this](Context& c) {
                        auto id = parse_id(c.params[0]);
                        json::object* e = id ? find_by(entries(), "id", *id) : nullptr;
                        if (!e) return Reply::message(404, "Eintrag nicht gefunden.");
                        auto body = c.json_body();
                        if (!body) return Reply::message(400, "Ungültiger JSON-Body.");
                        // A duration must be a string that parse_duration accepts; "1:30" sets
                        // 5400 seconds and moves ended_at to started_at plus 5400.
                        if (auto* d = body->if_contains("duration")) {
                          auto secs =
                              d->is_string() ? parse_duration(d->as_string()) : std::nullopt;
                          if (!secs) return Reply::message(422, "Die Dauer ist ungültig.");
                          // The duration is checked before this test, so a bad duration string on
                          // a running entry still reports an invalid duration.
                          if ((*e)["is_running"] == true)
                            return Reply::message(422, "Ein laufender Eintrag hat keine Dauer.");
                          (*e)["duration_seconds"] = *secs;
                          if (auto start = parse_time((*e)["started_at"].as_string())) {
                            (*e)["ended_at"] = format_time(*start + *secs);
                          }
                        }
                        if (auto pid = as_int(body->if_contains("project_id"))) {
                          json::object* p = project(*pid);
                          if (!p) return Reply::message(422, "Projekt nicht gefunden.");
                          (*e)["project_id"] = *pid;
                          (*e)["project_name"] = p->at("name");
                          (*e)["project_color"] =
                              p->contains("color") ? p->at("color") : json::value(nullptr);
                          (*e)["client_name"] =
                              p->contains("client_name") ? p->at("client_name") : json::value("");
                        }
                        // An empty string clears the description to null; a non-string description
                        // is ignored.
                        if (auto* d = body->if_contains("description"); d && d->is_string()) {
                          (*e)["description"] = d->as_string().empty() ? json::value(nullptr) : *d;
                        }
                        return Reply::json(200, *e);
                      }});

    // Removes an entry and answers 204 with no body. Deleting the running entry also clears the
    // timer, so snapshot() stops reporting it.
    routes.push_back({"DELETE", split_path("/api/v1/time-entries/{}"), [this](Context& c) {
                        auto id = parse_id(c.params[0]);
                        auto& list = entries();
                        for (auto it = list.begin(); it != list.end(); ++it) {
                          if (it->is_object() && as_int(it->as_object().if_contains("id")) == id) {
                            if (it->as_object()["is_running"] == true) {
                              state["running"] = nullptr;
                              running_since.reset();
                            }
                            list.erase(it);
                            return Reply{204, "", {}};
                          }
                        }
                        return Reply::message(404, "Eintrag nicht gefunden.");
                      }});

    // Handles both the accept and the dismiss route for a pending signal. Dismissing only removes
    // the signal. Accepting turns it into a finished entry on the project from the body, or else
    // the signal's suggested project, and fails with 422 when neither names an existing project.
    auto settle = [this](Context& c, bool accept) {
      auto id = parse_id(c.params[0]);
      json::array& signals = *array_of(state, "pending_signals");
      for (auto it = signals.begin(); it != signals.end(); ++it) {
        if (!it->is_object() || as_int(it->as_object().if_contains("signal_id")) != id) continue;
        // Copied before any erase, because erasing invalidates `it` and the accept path still
        // reads the signal afterwards.
        json::object s = it->as_object();
        if (!accept) {
          signals.erase(it);
          return Reply{204, "", {}};
        }
        auto body = c.json_body();
        if (!body) return Reply::message(400, "Ungültiger JSON-Body.");
        auto pid = as_int(body->if_contains("project_id"));
        if (!pid) pid = as_int(s.if_contains("suggested_project_id"));
        if (!pid || !project(*pid)) return Reply::message(422, "Bitte ein Projekt wählen.");
        // The entry keeps the signal's own times: the sample signal 901 spans 7200 to 5400 seconds
        // before now, so the accepted entry lasts 1800 seconds. A missing end falls back to the
        // start, which gives 0.
        auto start = parse_time(s["started_at"].as_string()).value_or(now_seconds());
        auto end = parse_time(s["ended_at"].as_string()).value_or(start);
        signals.erase(it);
        json::object e = make_entry(*pid, s.contains("title") ? s["title"] : json::value(nullptr),
                                    start, end, {});
        entries().push_back(e);
        return Reply::json(201, e);
      }
      return Reply::message(404, "Signal nicht gefunden.");
    };
    // Each route captures its own copy of `settle`, which in turn captures only `this`.
    routes.push_back({"POST", split_path("/api/v1/work-signals/{}/accept"),
                      [settle](Context& c) { return settle(c, true); }});
    routes.push_back({"POST", split_path("/api/v1/work-signals/{}/dismiss"),
                      [settle](Context& c) { return settle(c, false); }});
  }

  // --- dispatch ------------------------------------------------------------

  Action decide(RecordedRequest req) {
    // The request is logged before anything can answer, so even canned, refused and unknown
    // requests appear in requests().
    std::lock_guard lock(mutex);
    log.push_back(req);
    Action a;
    // A hold is used up by the first matching request and removed once its queue is empty.
    if (auto held = holds.find({req.method, req.path}); held != holds.end()) {
      a.hold = std::move(held->second.front());
      held->second.pop_front();
      if (held->second.empty()) holds.erase(held);
    }
    auto it = behaviors.find({req.method, req.path});
    if (it == behaviors.end()) it = behaviors.find({"", req.path});
    if (it != behaviors.end()) a.behavior = it->second;
    // A canned reply skips both the token check and the routes, so it can imitate answers the real
    // routes would never give.
    if (a.behavior.reply) {
      // Moved out of the copy: a test's reply may be tens of megabytes.
      a.reply = std::move(*a.behavior.reply);
      a.behavior.reply.reset();
      return a;
    }
    // Only /api/v1/ paths need the bearer token, so /test/requests stays open while a token is
    // set.
    if (token && req.path.starts_with("/api/v1/")) {
      if (req.header("Authorization") != "Bearer " + *token) {
        a.reply = Reply::message(401, "Unauthenticated.");
        return a;
      }
    }
    const auto segments = split_path(req.path);
    bool path_known = false;
    // A pattern that matches on a different method marks the path as known, so a wrong method
    // gives 405 rather than 404.
    for (auto& r : routes) {
      if (r.pattern.size() != segments.size()) continue;
      std::vector<std::string> params;
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        if (r.pattern[i] == "{}") {
          params.push_back(segments[i]);
        } else if (r.pattern[i] != segments[i]) {
          match = false;
        }
      }
      if (!match) continue;
      path_known = true;
      if (r.method != req.method) continue;
      // The context refers to the logged copy of the request and the live state, both valid only
      // while the lock is held, which is why handlers run inside decide().
      Context ctx{log.back(), std::move(params), state};
      try {
        a.reply = r.handler(ctx);
      } catch (const std::exception& e) {
        // A state of an unexpected shape (e.g. from --state) must not drop the connection.
        a.reply = Reply::message(500, std::string("Interner Fehler: ") + e.what());
      }
      return a;
    }
    a.reply = path_known ? Reply::message(405, "Methode nicht erlaubt.")
                         : Reply::message(404, "Nicht gefunden.");
    return a;
  }

  // Builds the status line and headers by hand so the misbehaving modes can send a head and only
  // part of the body. Content-Length is always the full body length; for status 200 the line reads
  // "HTTP/1.1 200 OK".
  static std::string head_text(const Reply& r, std::size_t length) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " ";
    h += std::string(http::obsolete_reason(static_cast<http::status>(r.status)));
    h += "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : r.headers) {
      if (iequals(k, "Content-Type")) has_type = true;
      h += k + ": " + v + "\r\n";
    }
    // A reply with a body but no Content-Type of its own is labelled as JSON.
    if (!has_type && !r.body.empty()) h += "Content-Type: application/json\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return h;
  }

  // Reads and discards input until the peer closes or the read fails, which keeps the connection
  // open without ever answering.
  template <class Stream>
  static asio::awaitable<void> wait_for_close(Stream& stream) {
    char sink[512];
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Serves requests on one connection until an error, a misbehaving mode or a non-keep-alive
  // request ends it. The flat_buffer lives outside the loop, so bytes already read for a following
  // request are kept. Bodies are limited to 64 MiB and headers to 64 KiB, and a request over
  // either limit ends the connection without an answer.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u * 1024u * 1024u);
      parser.header_limit(64u * 1024u);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // The query string is cut off, so routes, behaviors and holds all match on the path alone.
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      // Only the received time is set now; the answered and written times are added below, and the
      // record is kept only if the whole reply was written.
      ServedRequest done{req.method, req.path, std::chrono::steady_clock::now(), {}, {}};
      Action a = decide(std::move(req));
      const Behavior& b = a.behavior;
      // The delay comes before the hold, so a held answer waits for both.
      if (b.delay.count() > 0) {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, b.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Turns HeldAnswer::Impl::park into an awaitable: the coroutine suspends here until
      // release() posts the resume.
      if (a.hold) {
        auto held = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [hold = a.hold](auto resume) {
              // std::function needs a copyable callable and the awaitable's completion handler can
              // only be moved, so it is shared through a shared_ptr.
              auto shared = std::make_shared<decltype(resume)>(std::move(resume));
              hold->park([shared] { (*shared)(); });
            },
            asio::use_awaitable);
        co_await std::move(held);
      }
      // NoAnswer keeps the connection open and silent, CloseEarly closes it without a reply, and
      // the two body modes send the full head but only body_bytes of the body.
      switch (b.mode) {
        case Misbehave::NoAnswer:
          co_await wait_for_close(stream);
          co_return;
        case Misbehave::CloseEarly:
          co_return;
        case Misbehave::StallBody:
        case Misbehave::CloseInBody: {
          std::string out = head_text(a.reply, a.reply.body.size());
          out += a.reply.body.substr(0, std::min(b.body_bytes, a.reply.body.size()));
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out),
                                                      asio::as_tuple(asio::use_awaitable));
          // CloseInBody closes right after the partial write, while StallBody waits until the
          // client gives up.
          if (wec || b.mode == Misbehave::CloseInBody) co_return;
          co_await wait_for_close(stream);
          co_return;
        }
        case Misbehave::None:
          break;
      }
      // Head and body go out in one gather write, so a large body is not copied again.
      const std::string head = head_text(a.reply, a.reply.body.size());
      done.answered = std::chrono::steady_clock::now();
      const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(a.reply.body)};
      auto [wec, wn] =
          co_await asio::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
      if (!wec) {
        done.written = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        served.push_back(std::move(done));
      }
      // A failed write or a request without keep-alive ends the connection; otherwise the loop
      // reads the next request.
      if (wec || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Plain TCP: after serving, both directions are shut down, and the error is ignored because
    // the peer may already be gone.
    if (!tls) {
      co_await serve(socket);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    // A reply goes out in several TLS records: without this the last waits for the
    // client's delayed acknowledgement of the first (some 40 ms).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    // The TLS stream takes over the socket, and the handshake must succeed before any request is
    // read; a failed handshake just drops the connection.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream);
  }

  // Each accepted socket gets its own detached session, so connections are served concurrently.
  // Errors other than an abort or a closed acceptor are skipped and accepting continues.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// Setup order matters: the state and routes exist before the acceptor listens, and the TLS context
// exists before any session can use it. Port 0 in the options picks a free port, which port() then
// reports. Two threads run the io_context, so two sessions can run at once, which is why decide()
// and the accessors lock.
FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = options;
  m.token = options.token;
  // The sample day is used unless the options bring a state of their own.
  m.load_state(options.state ? *options.state : sample_desktop_state());
  m.add_builtin_routes();
  if (options.tls) {
    m.certificate = make_certificate();
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain(asio::buffer(m.certificate.cert_pem));
    m.tls->use_private_key(asio::buffer(m.certificate.key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  m.port = m.acceptor.local_endpoint().port();
  asio::co_spawn(m.io, m.accept_loop(), asio::detached);
  // The threads capture a reference into the heap-held Impl, which stays at its address until the
  // destructor has joined them.
  for (int i = 0; i < 2; ++i) m.threads.emplace_back([&m] { m.io.run(); });
}

// Releases every hold so no parked coroutine waits for a test that has gone, closes the acceptor
// on a service thread, stops the io_context and joins both threads.
FakeService::~FakeService() {
  std::vector<std::shared_ptr<HeldAnswer::Impl>> held;
  {
    // Swapped out under the service mutex, then released outside it, since each release takes only
    // the hold's own mutex.
    std::lock_guard lock(impl_->mutex);
    held.swap(impl_->every_hold);
  }
  // A parked answer goes back to the service's context, which ends it with the rest.
  for (auto& h : held) h->release();
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t FakeService::port() const {
  return impl_->port;
}

// Always uses the IP address, which the certificate's subject alternative names cover.
std::string FakeService::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& FakeService::certificate_pem() const {
  return impl_->certificate.cert_pem;
}

// Added after the built-in routes, so a pattern and method a built-in already has never reach this
// handler.
void FakeService::add_route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), split_path(pattern), std::move(handler)});
}

// Replaces any earlier behavior for the same method and path; an empty method applies to every
// method on that path.
void FakeService::set_behavior(std::string method, std::string path, Behavior behavior) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviors[{std::move(method), std::move(path)}] = std::move(behavior);
}

// Each call adds one hold for the next matching request that decide() has not yet paired with an
// earlier hold. It is also kept in every_hold, so the destructor can release it.
HeldAnswer FakeService::hold_next(std::string method, std::string path) {
  auto hold = std::make_shared<HeldAnswer::Impl>(impl_->io.get_executor());
  std::lock_guard lock(impl_->mutex);
  impl_->holds[{std::move(method), std::move(path)}].push_back(hold);
  impl_->every_hold.push_back(hold);
  return HeldAnswer(std::move(hold));
}

// Holds already queued are not touched.
void FakeService::clear_behaviors() {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviors.clear();
}

// Returns a copy, taken under the lock, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<ServedRequest> FakeService::served() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->served;
}

// Clears both the request log and the served-request timings.
void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  impl_->served.clear();
}

// Returns the same live snapshot as the state route, with fresh server_time, durations and total.
json::value FakeService::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->snapshot();
}

// Same reset as construction: the running timer is read from the new state and parked workspaces
// are dropped.
void FakeService::set_state(const json::value& desktop_state) {
  std::lock_guard lock(impl_->mutex);
  impl_->load_state(desktop_state);
}

// nullopt turns the bearer check off; a value makes every /api/v1/ request need exactly "Bearer "
// plus the token.
void FakeService::set_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
}

// Builds a day relative to the current time, so durations and signal times stay sensible whenever
// a test runs. It holds two finished entries worth 3600 and 1800 seconds, two pending signals,
// three projects (one without a client), two clients and two workspaces.
json::value sample_desktop_state() {
  const std::time_t now = now_seconds();
  // The morning starts three hours back, so both sample entries end before now: the first runs an
  // hour from there, the second the following half hour.
  const std::time_t morning = now - 3 * 3600;
  auto entry = [](std::int64_t id, std::int64_t project_id, const char* project, const char* color,
                  const char* client, json::value description, std::time_t start, std::time_t end,
                  json::array tags) {
    return json::object{{"id", id},
                        {"project_id", project_id},
                        {"project_name", project},
                        {"project_color", color},
                        {"client_name", client},
                        {"description", std::move(description)},
                        {"started_at", format_time(start)},
                        {"ended_at", format_time(end)},
                        {"is_running", false},
                        {"duration_seconds", end - start},
                        {"tags", std::move(tags)},
                        {"can_edit", true}};
  };
  return json::object{
      {"server_time", format_time(now)},
      {"user",
       {{"id", 7},
        {"name", "Mara Lind"},
        {"email", "mara@example.test"},
        {"timezone", "Europe/Berlin"}}},
      {"workspace", {{"id", 1}, {"name", "Rendamo"}}},
      {"workspaces", json::array{json::object{{"id", 1}, {"name", "Rendamo"}},
                                 json::object{{"id", 2}, {"name", "Privat"}}}},
      {"can_create_projects", true},
      {"clients",
       json::array{json::object{{"id", 11}, {"name", "Nordlicht GmbH"}, {"color", "#3b82f6"}},
                   json::object{{"id", 12}, {"name", "Intern"}, {"color", nullptr}}}},
      {"running", nullptr},
      {"today_total_seconds", 0},
      {"today_entries",
       json::array{entry(501, 101, "Website-Relaunch", "#3b82f6", "Nordlicht GmbH",
                         "Entwürfe abstimmen", morning, morning + 3600, json::array{"design"}),
                   entry(502, 102, "Buchhaltung", "#10b981", "Intern", nullptr, morning + 3600,
                         morning + 5400, json::array{})}},
      {"pending_signals", json::array{json::object{{"signal_id", 901},
                                                   {"source", "calendar"},
                                                   {"source_label", "Kalender"},
                                                   {"title", "Weekly mit Nordlicht"},
                                                   {"description", "Besprechung, 30 Minuten"},
                                                   {"started_at", format_time(now - 7200)},
                                                   {"ended_at", format_time(now - 5400)},
                                                   {"duration_seconds", 1800},
                                                   {"suggested_project_id", 101},
                                                   {"suggested_project_name", "Website-Relaunch"}},
                                      json::object{{"signal_id", 902},
                                                   {"source", "git"},
                                                   {"source_label", "Git"},
                                                   {"title", "12 Commits in ovik-bar"},
                                                   {"description", nullptr},
                                                   {"started_at", format_time(now - 5000)},
                                                   {"ended_at", format_time(now - 1000)},
                                                   {"duration_seconds", 4000},
                                                   {"suggested_project_id", nullptr},
                                                   {"suggested_project_name", nullptr}}}},
      {"projects", json::array{json::object{{"id", 101},
                                            {"name", "Website-Relaunch"},
                                            {"code", "WEB"},
                                            {"color", "#3b82f6"},
                                            {"client_id", 11},
                                            {"client_name", "Nordlicht GmbH"},
                                            {"is_billable", true}},
                               json::object{{"id", 102},
                                            {"name", "Buchhaltung"},
                                            {"code", nullptr},
                                            {"color", "#10b981"},
                                            {"client_id", 12},
                                            {"client_name", "Intern"},
                                            {"is_billable", false}},
                               json::object{{"id", 103},
                                            {"name", "Ohne Kunde"},
                                            {"code", nullptr},
                                            {"color", nullptr},
                                            {"client_id", nullptr},
                                            {"client_name", ""},
                                            {"is_billable", false}}}}};
}

// Grows the sample day for size tests. Copies of the first entry, with ids from 2000 upward, are
// added until the serialized JSON reaches `bytes`. Copies of the first project, with ids from
// 10000, are added until there are `projects` of them. Since the sample already has three
// projects, asking for three or fewer adds none.
json::value grown_desktop_state(std::size_t bytes, std::size_t projects) {
  json::value state = sample_desktop_state();
  auto& entries = state.as_object()["today_entries"].as_array();
  const json::value entry = entries[0];
  // The document is serialized again on every pass, so the loop stops at the first entry that
  // brings it to `bytes` or more.
  for (std::int64_t id = 2000; json::serialize(state).size() < bytes; ++id) {
    json::value e = entry;
    e.as_object()["id"] = id;
    e.as_object()["description"] = "Abstimmung Nummer " + std::to_string(id) + " mit dem Team";
    entries.push_back(std::move(e));
  }
  auto& list = state.as_object()["projects"].as_array();
  const json::value project = list[0];
  for (std::int64_t id = 10'000; list.size() < projects; ++id) {
    json::value p = project;
    p.as_object()["id"] = id;
    p.as_object()["name"] = "Projekt " + std::to_string(id);
    p.as_object()["code"] = "P" + std::to_string(id);
    list.push_back(std::move(p));
  }
  return state;
}

}  // namespace ovik::testing
