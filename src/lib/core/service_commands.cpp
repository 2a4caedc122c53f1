#include <utility>

#include "api/http/endpoints.hpp"
#include "api/oauth/sign_in.hpp"
#include "lib/core/address.hpp"
#include "lib/core/core.hpp"
#include "lib/state/settings.hpp"
#include "support/text.hpp"

namespace ovik::core {

namespace {

// The answer after a successful change: the refresh's envelope or its message.
runtime::Task<Result<std::string>> refreshed(AppHandle app) {
  auto refreshed = co_await refresh_and_emit(std::move(app));
  if (!refreshed) co_return fail(std::move(refreshed).error());
  co_return std::move(refreshed->json);
}

}  // namespace

runtime::Task<Result<std::string>> connect_with_token(AppHandle app, std::string server_url, std::string token) {
  std::string address = trimmed_address(server_url);
  std::string key(trim_white_space(token));
  if (key.empty()) co_return fail(std::string("Bitte gib ein gültiges Ovik API-Token ein."));

  // The fetch is the check of both address and token.
  Result<DesktopState> fetched = co_await http::fetch_desktop_state(address, key, app.http);
  if (!fetched) co_return fail(std::move(fetched).error());

  {
    auto config = app.state->config.lock();
    if (!config) co_return fail(std::string(LOCK_FAILURE_MESSAGE));
    (*config)->server_url = std::move(address);
    (*config)->token = std::move(key);
    // On failure the new connection stays in memory only.
    if (auto saved = save_config(**config); !saved) co_return fail(std::move(saved).error());
    if (auto current = app.state->current_state.lock()) **current = clone_desktop_state(*fetched);
    if (auto error = app.state->last_error.lock()) **error = std::nullopt;
  }
  update_tray_tooltip(app, &*fetched);
  co_return emit_state(app).json;
}

runtime::Task<Result<EmittedEnvelope>> run_oauth_login(AppHandle app, std::string server_url) {
  shell::Shell* shell = app.shell;
  oauth::UrlOpener opener = [shell](const std::string& url) -> Result<void> {
    Result<void> opened;
    shell->main_thread().post_and_wait([&] { opened = shell->open_url(url); });
    return opened;
  };
  auto grant = co_await oauth::obtain_oauth_grant(*app.runtime, std::move(server_url), std::move(opener),
                                                  app.oauth_callback_deadline);
  if (!grant) co_return fail(std::move(grant).error());

  {
    auto config = app.state->config.lock();
    if (!config) co_return fail(std::string(LOCK_FAILURE_MESSAGE));
    (*config)->server_url = std::move(grant->server_address);
    (*config)->token = std::move(grant->access_token);
    if (auto saved = save_config(**config); !saved) co_return fail(std::move(saved).error());
  }

  auto refreshed = co_await refresh_and_emit(app);
  if (!refreshed) co_return fail(std::move(refreshed).error());

  shell->main_thread().post_and_wait([shell] {
    if (auto window = shell->get_window(MAIN_WINDOW)) {
      (void)window->show();
      (void)window->set_focus();
    }
  });
  co_return refreshed;
}

runtime::Task<Result<std::string>> start_timer(AppHandle app, std::int64_t project_id, std::string description,
                                               std::vector<std::string> tags) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto sent = co_await http::start_timer_request(std::move(c->server_base_url), std::move(c->token),
                                                 std::move(description), project_id, std::move(tags), app.http);
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await refreshed(std::move(app));
}

runtime::Task<Result<std::string>> stop_timer(AppHandle app) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto sent = co_await http::stop_running_timer(std::move(c->server_base_url), std::move(c->token), app.http);
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await refreshed(std::move(app));
}

runtime::Task<Result<std::string>> update_entry(AppHandle app, std::int64_t entry_id,
                                                std::optional<std::int64_t> project_id,
                                                std::optional<std::string> description,
                                                std::optional<std::string> duration) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto sent = co_await http::update_entry_request(std::move(c->server_base_url), std::move(c->token), entry_id,
                                                  project_id, std::move(description), std::move(duration),
                                                  app.http);
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await refreshed(std::move(app));
}

runtime::Task<Result<std::string>> delete_entry(AppHandle app, std::int64_t entry_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto sent =
      co_await http::delete_entry_request(std::move(c->server_base_url), std::move(c->token), entry_id, app.http);
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await refreshed(std::move(app));
}

runtime::Task<Result<std::string>> switch_workspace(AppHandle app, std::int64_t workspace_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  // The answer is the new workspace's state: stored as it is, no fetch follows.
  Result<DesktopState> answered = co_await http::switch_workspace_request(
      std::move(c->server_base_url), std::move(c->token), workspace_id, app.http);
  if (!answered) co_return fail(std::move(answered).error());
  if (auto current = app.state->current_state.lock()) **current = clone_desktop_state(*answered);
  if (auto error = app.state->last_error.lock()) **error = std::nullopt;
  update_tray_tooltip(app, &*answered);
  co_return emit_state(app).json;
}

runtime::Task<Result<std::string>> create_project(AppHandle app, std::string name, std::int64_t client_id,
                                                  bool is_billable) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto created = co_await http::create_project_request(std::move(c->server_base_url), std::move(c->token),
                                                       std::move(name), client_id, is_billable, app.http);
  if (!created) co_return fail(std::move(created).error());
  const std::int64_t project_id = created->project.id;
  auto refreshed = co_await refresh_and_emit(std::move(app));
  if (!refreshed) co_return fail(std::move(refreshed).error());
  co_return serialize_project_answer(CreatedProjectAnswer{std::move(refreshed->envelope), project_id});
}

runtime::Task<Result<std::string>> accept_signal(AppHandle app, std::int64_t signal_id,
                                                 std::optional<std::int64_t> project_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto sent = co_await http::accept_signal_request(std::move(c->server_base_url), std::move(c->token), signal_id,
                                                   project_id, app.http);
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await refreshed(std::move(app));
}

runtime::Task<Result<std::string>> dismiss_signal(AppHandle app, std::int64_t signal_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto sent = co_await http::dismiss_signal_request(std::move(c->server_base_url), std::move(c->token),
                                                    signal_id, app.http);
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await refreshed(std::move(app));
}

}  // namespace ovik::core
