/*
 * Routes each call of the page to its command by name. The six local commands run and are answered
 * on the calling thread, and the eleven service commands run as detached tasks that answer when
 * they end. Arguments arrive as one JSON text and are read through ArgReader, which parses that
 * text only when the first key is asked for and keeps the first failure as the rejection text.
 * open_web_app takes its own path because its answer can come after the call has returned.
 */
#include <array>
#include <utility>

#include "json/arguments.hpp"
#include "lib/core/core.hpp"

// g++ 12 may destroy temporaries twice in a full expression that holds a co_await:
// each operation is made in one statement and awaited in the next.

namespace ovik::core {

namespace {

// Answered before handle_invoke returns. open_web_app is listed here too, but handle_invoke
// catches it first.
constexpr std::array<std::string_view, 6> local_commands = {"get_envelope",  "save_preferences",
                                                            "set_autostart", "disconnect",
                                                            "open_web_app",  "hide_popover"};
// run_service tells these apart by the same strings, and any name without its own branch there
// falls through to dismiss_signal.
constexpr std::array<std::string_view, 11> task_commands = {
    "switch_workspace", "create_project", "oauth_login",   "connect_with_token",
    "start_timer",      "stop_timer",     "update_entry",  "refresh_state",
    "delete_entry",     "accept_signal",  "dismiss_signal"};

bool listed(const auto& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Reads a call's arguments key by key, in the order the caller asks for them. The
// first failure is kept as the page's rejection text; nothing after it is read.
class ArgReader {
 public:
  ArgReader(std::string_view command, std::string_view text) : command_(command), text_(text) {}

  // An absent key gets its own message, while a present key that does not read as T gets the
  // reading error. Example: set_autostart with "{}" rejects with "invalid args `enabled` for
  // command `set_autostart`: command set_autostart missing required key enabled".
  template <class T>
  bool required(std::string_view key, T& out) {
    if (!ready(key)) return false;
    if (!args_->contains(key)) {
      return reject(key, "command " + command_ + " missing required key " + std::string(key));
    }
    auto value = args_->get<T>(key);
    if (!value) return reject(key, value.error());
    out = std::move(*value);
    return true;
  }

  // Absent and null are both none.
  template <class T>
  bool optional(std::string_view key, std::optional<T>& out) {
    if (!ready(key)) return false;
    auto value = args_->get_optional<T>(key);
    if (!value) return reject(key, value.error());
    out = std::move(*value);
    return true;
  }

  const std::string& failure() const { return failure_; }

 private:
  // Parses once, on the first key asked for, and a text that does not parse is blamed on that key.
  // Commands that ask for no key never parse, so their argument text goes unchecked.
  bool ready(std::string_view key) {
    if (args_) return true;
    auto parsed = json::Arguments::parse(text_);
    if (!parsed) return reject(key, parsed.error());
    args_ = std::move(*parsed);
    return true;
  }

  // Callers stop at the first false, so failure_ holds the first failure only.
  bool reject(std::string_view key, const std::string& reason) {
    failure_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
    return false;
  }

  std::string command_;
  // Only a view: the caller's text, or run_service's coroutine parameter, must outlive the reader.
  std::string_view text_;
  std::optional<json::Arguments> args_;
  std::string failure_;
};

// The answer of a command that returns no value.
std::string null_json() {
  return "null";
}

// The six local commands; runs on the main thread.
Result<std::string> run_local(const AppHandle& app, std::string_view name,
                              std::string_view args_json) {
  ArgReader r(name, args_json);
  if (name == "get_envelope") return get_envelope(app);
  if (name == "save_preferences") {
    std::optional<std::string> server_url, lang, theme;
    // Keys are read left to right and the chain stops at the first failure, so a bad serverUrl
    // hides a bad lang or theme.
    if (!r.optional("serverUrl", server_url) || !r.optional("lang", lang) ||
        !r.optional("theme", theme)) {
      return fail(r.failure());
    }
    return save_preferences(app, std::move(server_url), std::move(lang), std::move(theme));
  }
  if (name == "set_autostart") {
    bool enabled = false;
    if (!r.required("enabled", enabled)) return fail(r.failure());
    return set_autostart(app, enabled);
  }
  if (name == "disconnect") return disconnect(app);
  // Reached only by hide_popover, because handle_invoke sends open_web_app elsewhere and passes
  // only listed names here.
  hide_popover(app);
  return null_json();
}

runtime::Task<Result<std::string>> run_service(AppHandle app, std::string name,
                                               std::string args_json) {
  ArgReader r(name, args_json);
  if (name == "switch_workspace") {
    std::int64_t workspace_id = 0;
    if (!r.required("workspaceId", workspace_id)) co_return fail(r.failure());
    auto op = switch_workspace(std::move(app), workspace_id);
    co_return co_await std::move(op);
  }
  if (name == "create_project") {
    std::string project_name;
    std::int64_t client_id = 0;
    bool is_billable = false;
    if (!r.required("name", project_name) || !r.required("clientId", client_id) ||
        !r.required("isBillable", is_billable)) {
      co_return fail(r.failure());
    }
    auto op = create_project(std::move(app), std::move(project_name), client_id, is_billable);
    co_return co_await std::move(op);
  }
  if (name == "oauth_login") {
    std::string server_url;
    if (!r.required("serverUrl", server_url)) co_return fail(r.failure());
    auto op = run_oauth_login(std::move(app), std::move(server_url));
    // The answer is the JSON text that was emitted, so the page gets the same bytes it heard as
    // "ovik:state"; refresh_state below does the same.
    auto signed_in = co_await std::move(op);
    if (!signed_in) co_return fail(std::move(signed_in).error());
    co_return std::move(signed_in->json);
  }
  if (name == "connect_with_token") {
    std::string server_url, token;
    if (!r.required("serverUrl", server_url) || !r.required("token", token))
      co_return fail(r.failure());
    auto op = connect_with_token(std::move(app), std::move(server_url), std::move(token));
    co_return co_await std::move(op);
  }
  if (name == "start_timer") {
    std::int64_t project_id = 0;
    std::string description;
    std::vector<std::string> tags;
    if (!r.required("projectId", project_id) || !r.required("description", description) ||
        !r.required("tags", tags)) {
      co_return fail(r.failure());
    }
    auto op = start_timer(std::move(app), project_id, std::move(description), std::move(tags));
    co_return co_await std::move(op);
  }
  if (name == "stop_timer") {
    auto op = stop_timer(std::move(app));
    co_return co_await std::move(op);
  }
  if (name == "update_entry") {
    std::int64_t entry_id = 0;
    std::optional<std::int64_t> project_id;
    std::optional<std::string> description, duration;
    if (!r.required("entryId", entry_id) || !r.optional("projectId", project_id) ||
        !r.optional("description", description) || !r.optional("duration", duration)) {
      co_return fail(r.failure());
    }
    auto op = update_entry(std::move(app), entry_id, project_id, std::move(description),
                           std::move(duration));
    co_return co_await std::move(op);
  }
  if (name == "refresh_state") {
    auto op = refresh_and_emit(std::move(app));
    auto refreshed = co_await std::move(op);
    if (!refreshed) co_return fail(std::move(refreshed).error());
    co_return std::move(refreshed->json);
  }
  if (name == "delete_entry") {
    std::int64_t entry_id = 0;
    if (!r.required("entryId", entry_id)) co_return fail(r.failure());
    auto op = delete_entry(std::move(app), entry_id);
    co_return co_await std::move(op);
  }
  if (name == "accept_signal") {
    std::int64_t signal_id = 0;
    std::optional<std::int64_t> project_id;
    if (!r.required("signalId", signal_id) || !r.optional("projectId", project_id))
      co_return fail(r.failure());
    auto op = accept_signal(std::move(app), signal_id, project_id);
    co_return co_await std::move(op);
  }
  // The last name left in task_commands: dismiss_signal.
  std::int64_t signal_id = 0;
  if (!r.required("signalId", signal_id)) co_return fail(r.failure());
  auto op = dismiss_signal(std::move(app), signal_id);
  co_return co_await std::move(op);
}

// A text resolves the reply, and a message rejects it.
void answer(shell::Reply& reply, Result<std::string> result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(std::move(result).error());
  }
}

// Takes its arguments as owned strings, because the task runs after handle_invoke has returned.
// The shared pointer keeps the reply alive until it is answered.
runtime::Task<void> service_task(AppHandle app, std::string name, std::string args_json,
                                 std::shared_ptr<shell::Reply> reply) {
  auto op = run_service(std::move(app), std::move(name), std::move(args_json));
  Result<std::string> result = co_await std::move(op);
  answer(*reply, std::move(result));
}

// Answers once the opener has ended, without waiting for it: a browser that fails late
// is answered with its message too.
void run_open_web_app(const AppHandle& app, std::string_view args_json,
                      const std::shared_ptr<shell::Reply>& reply) {
  ArgReader r("open_web_app", args_json);
  std::optional<std::string> path;
  // A path that cannot be read rejects at once, and no browser is opened.
  if (!r.optional("path", path)) return reply->reject(r.failure());
  // The callback keeps the reply alive until the opener has ended, then resolves it with null or
  // rejects it with open_web_app's prefixed message.
  auto opened = open_web_app(app, std::move(path), [reply](Result<void> ended) {
    answer(*reply, ended ? Result<std::string>(null_json())
                         : Result<std::string>(fail(std::move(ended).error())));
  });
  // Only a failure known at once is rejected here; open_web_app calls the callback only after it
  // succeeded.
  if (!opened) reply->reject(std::move(opened).error());
}

}  // namespace

bool handle_invoke(const AppHandle& app, std::string_view name, std::string_view args_json,
                   std::shared_ptr<shell::Reply> reply) {
  // Checked before the local list: otherwise run_local would hide the popover and answer null.
  if (name == "open_web_app") {
    run_open_web_app(app, args_json, reply);
    return true;
  }
  if (listed(local_commands, name)) {
    answer(*reply, run_local(app, name, args_json));
    return true;
  }
  // This returns true before the command has run; the task answers later.
  if (listed(task_commands, name)) {
    app.runtime->spawn(
        service_task(app, std::string(name), std::string(args_json), std::move(reply)));
    return true;
  }
  // An unknown name leaves the reply unanswered, for the shell to answer.
  return false;
}

}  // namespace ovik::core
