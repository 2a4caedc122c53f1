/*
 * Builds each service call from a request description and one of two paths: call_dropping ignores
 * a 2xx body, and call_reading decodes it with a reader. Both normalize the address, build a fresh
 * client on the awaiting coroutine's executor, and await the request in the same frame. That keeps
 * the client alive while the operation refers to it. The small helpers assemble paths and JSON
 * bodies. Text fields are trimmed here, while send_request trims the token.
 */
#include "api/http/endpoints.hpp"

#include <boost/asio/this_coro.hpp>

#include "support/text.hpp"

namespace ovik::http {

namespace asio = boost::asio;

namespace {

// g++ 12 mishandles temporaries in a full expression that holds a co_await (they may
// be destroyed twice): requests and operations are built in statements of their own.
ServiceRequest make_request(Method method, std::string path, std::string token,
                            std::optional<json::Value> body, std::string failure_prefix) {
  ServiceRequest r;
  r.method = method;
  r.path = std::move(path);
  // The token is always present, so every call here sends an Authorization header with whatever
  // text the caller stored.
  r.token = std::move(token);
  r.body = std::move(body);
  r.failure_prefix = std::move(failure_prefix);
  return r;
}

template <class T>
ReadAs<T> read_as(Result<T> (*reader)(std::string_view)) {
  // One prefix for every decoding failure, giving "Antwort konnte nicht gelesen werden: error
  // decoding response body".
  return ReadAs<T>{"Antwort konnte nicht gelesen werden: ", reader};
}

// Normalize, build a client, send; the answer is dropped.
Call<void> call_dropping(std::string server_url, ServiceRequest request,
                         HttpClientOptions options) {
  // An unusable address fails with normalize_server_url's own message, before any client is built.
  Result<std::string> base = normalize_server_url(server_url);
  if (!base) co_return fail(std::move(base).error());
  // The client's I/O runs on the executor of the coroutine that awaits this call.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<HttpClient> client = build_http_client(ex, std::move(options));
  if (!client) co_return fail(std::move(client).error());
  // The client is a local of this frame; awaiting here keeps it alive until the request has
  // finished.
  auto op = send_service_request(*client, std::move(*base), std::move(request));
  co_return co_await std::move(op);
}

template <class T>
Call<T> call_reading(std::string server_url, ServiceRequest request, ReadAs<T> reader,
                     HttpClientOptions options) {
  Result<std::string> base = normalize_server_url(server_url);
  if (!base) co_return fail(std::move(base).error());
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<HttpClient> client = build_http_client(ex, std::move(options));
  if (!client) co_return fail(std::move(client).error());
  // A 2xx body that cannot be read or decoded fails with the reader's prefix, not the request's.
  auto op = send_service_request(*client, std::move(*base), std::move(request), std::move(reader));
  co_return co_await std::move(op);
}

std::string entry_path(std::int64_t entry_id) {
  // Entry 42 gives "/api/v1/time-entries/42"; the id is not checked, so -5 gives ".../-5".
  return "/api/v1/time-entries/" + std::to_string(entry_id);
}

std::string signal_path(std::int64_t signal_id, const char* action) {
  // Signal 7 with "accept" gives "/api/v1/work-signals/7/accept".
  return "/api/v1/work-signals/" + std::to_string(signal_id) + "/" + action;
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

json::Value start_body(const std::string& description, std::int64_t project_id,
                       std::vector<std::string> tags) {
  // Tags are sent as given, in order and untrimmed; only the description is trimmed.
  json::Value::Array tag_values;
  for (auto& t : tags) tag_values.emplace_back(std::move(t));
  json::Value::Object body;
  body.emplace("description", trimmed(description));
  body.emplace("mode", "timer");
  body.emplace("project_id", project_id);
  body.emplace("tags", std::move(tag_values));
  return body;
}

json::Value update_body(std::optional<std::int64_t> project_id,
                        const std::optional<std::string>& description,
                        const std::optional<std::string>& duration) {
  // Only the fields present are sent, so a call that changes nothing still sends an empty object
  // as its JSON body.
  json::Value::Object body;
  if (project_id) body.emplace("project_id", *project_id);
  if (description) body.emplace("description", trimmed(*description));
  // A blank duration is left out like a missing one; " 1:30 " is sent as "1:30".
  if (duration && !is_blank(*duration)) body.emplace("duration", trimmed(*duration));
  return body;
}

json::Value project_body(const std::string& name, std::int64_t client_id, bool is_billable) {
  json::Value::Object body;
  body.emplace("client_id", client_id);
  body.emplace("is_billable", is_billable);
  // Only the name is trimmed; client_id and is_billable pass as given.
  body.emplace("name", trimmed(name));
  return body;
}

json::Value single(const char* key, std::optional<std::int64_t> value) {
  json::Value::Object body;
  // An absent value gives {}; key "project_id" with 3 gives {"project_id":3}.
  if (value) body.emplace(key, *value);
  return body;
}

}  // namespace

Call<DesktopState> fetch_desktop_state(std::string server_url, std::string token,
                                       HttpClientOptions options) {
  // The failure prefix names the base, so the address is checked first.
  Result<std::string> base = normalize_server_url(server_url);
  if (!base) co_return fail(std::move(base).error());
  std::string prefix = "Verbindung zu " + without_credentials(*base) + " fehlgeschlagen: ";
  auto request = make_request(Method::Get, "/api/v1/desktop/state", std::move(token), std::nullopt,
                              std::move(prefix));
  // call_reading normalizes this already normalized base again, which leaves it unchanged.
  auto op = call_reading(std::move(*base), std::move(request), read_as(&read_desktop_state),
                         std::move(options));
  co_return co_await std::move(op);
}

Call<void> start_timer_request(std::string server_url, std::string token, std::string description,
                               std::int64_t project_id, std::vector<std::string> tags,
                               HttpClientOptions options) {
  // The calls below use a fixed prefix for send failures. A refused status gives only the server's
  // message or the status text.
  auto request = make_request(Method::Post, "/api/v1/time-entries", std::move(token),
                              start_body(description, project_id, std::move(tags)),
                              "Timer konnte nicht gestartet werden: ");
  // Success here means only that the status was 2xx; the body is never read.
  auto op = call_dropping(std::move(server_url), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

Call<void> stop_running_timer(std::string server_url, std::string token,
                              HttpClientOptions options) {
  auto request = make_request(Method::Post, "/api/v1/time-entries/stop", std::move(token),
                              std::nullopt, "Timer konnte nicht gestoppt werden: ");
  auto op = call_dropping(std::move(server_url), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

Call<void> update_entry_request(std::string server_url, std::string token, std::int64_t entry_id,
                                std::optional<std::int64_t> project_id,
                                std::optional<std::string> description,
                                std::optional<std::string> duration, HttpClientOptions options) {
  // A PATCH that carries only the changed fields, as update_body builds them.
  auto request = make_request(Method::Patch, entry_path(entry_id), std::move(token),
                              update_body(project_id, description, duration),
                              "Eintrag konnte nicht aktualisiert werden: ");
  auto op = call_dropping(std::move(server_url), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

Call<void> delete_entry_request(std::string server_url, std::string token, std::int64_t entry_id,
                                HttpClientOptions options) {
  // DELETE sends no body and so no Content-Type.
  auto request = make_request(Method::Delete, entry_path(entry_id), std::move(token), std::nullopt,
                              "Eintrag konnte nicht gelöscht werden: ");
  auto op = call_dropping(std::move(server_url), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

Call<DesktopState> switch_workspace_request(std::string server_url, std::string token,
                                            std::int64_t workspace_id, HttpClientOptions options) {
  auto request = make_request(Method::Post, "/api/v1/desktop/workspace", std::move(token),
                              single("workspace_id", workspace_id),
                              "Workspace konnte nicht gewechselt werden: ");
  // Answers the new desktop state, decoded as in fetch_desktop_state but without the address in
  // any prefix.
  auto op = call_reading(std::move(server_url), std::move(request), read_as(&read_desktop_state),
                         std::move(options));
  co_return co_await std::move(op);
}

Call<CreatedProjectEnvelope> create_project_request(std::string server_url, std::string token,
                                                    std::string name, std::int64_t client_id,
                                                    bool is_billable, HttpClientOptions options) {
  auto request = make_request(Method::Post, "/api/v1/projects", std::move(token),
                              project_body(name, client_id, is_billable),
                              "Projekt konnte nicht angelegt werden: ");
  // The created project is decoded from the 2xx body with the same fixed read prefix.
  auto op = call_reading(std::move(server_url), std::move(request),
                         read_as(&read_created_project_envelope), std::move(options));
  co_return co_await std::move(op);
}

Call<void> accept_signal_request(std::string server_url, std::string token, std::int64_t signal_id,
                                 std::optional<std::int64_t> project_id,
                                 HttpClientOptions options) {
  auto request =
      make_request(Method::Post, signal_path(signal_id, "accept"), std::move(token),
                   single("project_id", project_id), "Signal konnte nicht übernommen werden: ");
  auto op = call_dropping(std::move(server_url), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

Call<void> dismiss_signal_request(std::string server_url, std::string token, std::int64_t signal_id,
                                  HttpClientOptions options) {
  // dismiss posts without a body, unlike accept.
  auto request = make_request(Method::Post, signal_path(signal_id, "dismiss"), std::move(token),
                              std::nullopt, "Signal konnte nicht verworfen werden: ");
  auto op = call_dropping(std::move(server_url), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

}  // namespace ovik::http
