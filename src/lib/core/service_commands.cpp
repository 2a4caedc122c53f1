#include <utility>

#include "api/http/endpoints.hpp"
#include "api/oauth/sign_in.hpp"
#include "lib/core/address.hpp"
#include "lib/core/core.hpp"
#include "lib/state/settings.hpp"
#include "support/text.hpp"

// g++ 12 may destroy temporaries twice in a full expression that holds a co_await:
// each operation is made in one statement and awaited in the next.

namespace ovik::core {

namespace {

// The answer after a successful change: the refresh's envelope or its message.
runtime::Task<Result<std::string>> refreshed(AppHandle app) {
  auto refresh = refresh_and_emit(std::move(app));
  Result<EmittedEnvelope> done = co_await std::move(refresh);
  if (!done) co_return fail(std::move(done).error());
  co_return std::move(done->json);
}

// A change, then the refresh whose envelope is the answer; a failed change answers
// its own message and refreshes nothing.
runtime::Task<Result<std::string>> then_refresh(AppHandle app, runtime::Task<Result<void>> change) {
  Result<void> sent = co_await std::move(change);
  if (!sent) co_return fail(std::move(sent).error());
  auto refresh = refreshed(std::move(app));
  co_return co_await std::move(refresh);
}

}  // namespace

runtime::Task<Result<std::string>> connect_with_token(AppHandle app, std::string server_url,
                                                      std::string token) {
  std::string address = trimmed_address(server_url);
  std::string key(trim_white_space(token));
  if (key.empty()) co_return fail(std::string("Bitte gib ein gültiges Ovik API-Token ein."));

  // The fetch is the check of both address and token.
  auto fetch = http::fetch_desktop_state(address, key, app.http);
  Result<DesktopState> fetched = co_await std::move(fetch);
  if (!fetched) co_return fail(std::move(fetched).error());

  std::uint64_t ticket = 0;
  {
    auto config = app.state->config.lock();
    if (!config) co_return fail(std::string(LOCK_FAILURE_MESSAGE));
    (*config)->server_url = std::move(address);
    (*config)->token = std::move(key);
    // On failure the new connection stays in memory only.
    if (auto saved = save_config(**config); !saved) co_return fail(std::move(saved).error());
    // With the new credentials: a refresh that read the old ones is older.
    ticket = app.state->order.draw();
  }
  co_return store_and_emit(app, ticket, std::move(*fetched)).answer.json;
}

namespace {

// The sign-in up to its refresh: the envelope, or the message it ended with.
runtime::Task<Result<EmittedEnvelope>> sign_in_and_refresh(AppHandle app, std::string server_url) {
  shell::Shell* shell = app.shell;
  // The shell reaches its main thread itself and waits for no browser.
  oauth::UrlOpener opener = [shell](const std::string& url,
                                    std::function<void(std::string)> late_failure) {
    return shell->open_url(url, [late_failure = std::move(late_failure)](Result<void> ended) {
      if (!ended) late_failure(std::move(ended).error());
    });
  };
  auto sign_in = oauth::obtain_oauth_grant(std::move(server_url), std::move(opener),
                                           app.oauth_callback_deadline);
  Result<oauth::OAuthGrant> grant = co_await std::move(sign_in);
  if (!grant) co_return fail(std::move(grant).error());

  {
    auto config = app.state->config.lock();
    if (!config) co_return fail(std::string(LOCK_FAILURE_MESSAGE));
    (*config)->server_url = std::move(grant->server_address);
    (*config)->token = std::move(grant->access_token);
    if (auto saved = save_config(**config); !saved) co_return fail(std::move(saved).error());
  }

  auto refresh = refresh_and_emit(app);
  co_return co_await std::move(refresh);
}

}  // namespace

runtime::Task<Result<EmittedEnvelope>> run_oauth_login(AppHandle app, std::string server_url) {
  shell::Shell* shell = app.shell;
  auto sign_in = sign_in_and_refresh(std::move(app), std::move(server_url));
  Result<EmittedEnvelope> done = co_await std::move(sign_in);
  // The browser took the focus and the popover hid meanwhile: whatever the outcome, the
  // window comes forward so that the user sees it, the connection or the message.
  shell->main_thread().post_and_wait([shell] {
    if (auto window = shell->get_window(MAIN_WINDOW)) {
      (void)window->show();
      (void)window->set_focus();
    }
  });
  co_return done;
}

runtime::Task<Result<std::string>> start_timer(AppHandle app, std::int64_t project_id,
                                               std::string description,
                                               std::vector<std::string> tags) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change =
      http::start_timer_request(std::move(c->server_base_url), std::move(c->token),
                                std::move(description), project_id, std::move(tags), app.http);
  auto run = then_refresh(std::move(app), std::move(change));
  co_return co_await std::move(run);
}

runtime::Task<Result<std::string>> stop_timer(AppHandle app) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change =
      http::stop_running_timer(std::move(c->server_base_url), std::move(c->token), app.http);
  auto run = then_refresh(std::move(app), std::move(change));
  co_return co_await std::move(run);
}

runtime::Task<Result<std::string>> update_entry(AppHandle app, std::int64_t entry_id,
                                                std::optional<std::int64_t> project_id,
                                                std::optional<std::string> description,
                                                std::optional<std::string> duration) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change =
      http::update_entry_request(std::move(c->server_base_url), std::move(c->token), entry_id,
                                 project_id, std::move(description), std::move(duration), app.http);
  auto run = then_refresh(std::move(app), std::move(change));
  co_return co_await std::move(run);
}

runtime::Task<Result<std::string>> delete_entry(AppHandle app, std::int64_t entry_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change = http::delete_entry_request(std::move(c->server_base_url), std::move(c->token),
                                           entry_id, app.http);
  auto run = then_refresh(std::move(app), std::move(change));
  co_return co_await std::move(run);
}

runtime::Task<Result<std::string>> switch_workspace(AppHandle app, std::int64_t workspace_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  // The answer is the new workspace's state: stored as it is, no fetch follows.
  auto change = http::switch_workspace_request(std::move(c->server_base_url), std::move(c->token),
                                               workspace_id, app.http);
  Result<DesktopState> answered = co_await std::move(change);
  if (!answered) co_return fail(std::move(answered).error());
  co_return store_and_emit(app, std::move(*answered)).json;
}

runtime::Task<Result<std::string>> create_project(AppHandle app, std::string name,
                                                  std::int64_t client_id, bool is_billable) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change = http::create_project_request(std::move(c->server_base_url), std::move(c->token),
                                             std::move(name), client_id, is_billable, app.http);
  Result<CreatedProjectEnvelope> created = co_await std::move(change);
  if (!created) co_return fail(std::move(created).error());
  const std::int64_t project_id = created->project.id;
  auto refresh = refresh_and_emit(std::move(app));
  Result<EmittedEnvelope> done = co_await std::move(refresh);
  if (!done) co_return fail(std::move(done).error());
  CreatedProjectAnswer answer{std::move(done->envelope), project_id};
  co_return serialize_project_answer(answer);
}

runtime::Task<Result<std::string>> accept_signal(AppHandle app, std::int64_t signal_id,
                                                 std::optional<std::int64_t> project_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change = http::accept_signal_request(std::move(c->server_base_url), std::move(c->token),
                                            signal_id, project_id, app.http);
  auto run = then_refresh(std::move(app), std::move(change));
  co_return co_await std::move(run);
}

runtime::Task<Result<std::string>> dismiss_signal(AppHandle app, std::int64_t signal_id) {
  auto c = require_connection(*app.state);
  if (!c) co_return fail(std::move(c).error());
  auto change = http::dismiss_signal_request(std::move(c->server_base_url), std::move(c->token),
                                             signal_id, app.http);
  auto run = then_refresh(std::move(app), std::move(change));
  co_return co_await std::move(run);
}

}  // namespace ovik::core
