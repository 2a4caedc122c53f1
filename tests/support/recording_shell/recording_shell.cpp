/*
 * Implements the recording test doubles: the window, each tray and the shell each guard their
 * records with their own mutex, and every query returns a copy of those records. Window operations
 * go through record, which logs the operation and whether it ran on the main thread, then reports
 * any failure that is set. Tooltip changes and emitted events take their seq from the shell's
 * single counter, so a test can order them against each other. emit stores its event from the main
 * thread and returns only after that is done. open_url records first, calls the test's handler
 * outside the lock, then posts the outcome to the main thread.
 */
#include "recording_shell.hpp"

#include <algorithm>

namespace ovik::testing {

// The operation is logged even while a failure is set, so operations() lists attempts, not only
// successes; ops_ and ops_on_main_ grow together and stay index-aligned.
Result<void> RecordingWindow::record(std::string op) {
  std::lock_guard hold(mutex_);
  ops_.push_back(std::move(op));
  ops_on_main_.push_back(shell_.on_main());
  if (failure_) return fail(*failure_);
  return {};
}

Result<bool> RecordingWindow::is_visible() {
  std::lock_guard hold(mutex_);
  if (failure_) return fail(*failure_);
  return visible_;
}

Result<void> RecordingWindow::show() {
  auto r = record("show");
  // Visibility changes only when record succeeded; set_visible locks mutex_ again, which works
  // because record's lock was released when it returned.
  if (r) set_visible(true);
  return r;
}

Result<void> RecordingWindow::hide() {
  auto r = record("hide");
  if (r) set_visible(false);
  return r;
}

Result<void> RecordingWindow::set_focus() {
  return record("set_focus");
}
Result<void> RecordingWindow::center() {
  return record("center");
}

Result<shell::PhysicalSize> RecordingWindow::outer_size() {
  std::lock_guard hold(mutex_);
  if (failure_) return fail(*failure_);
  // A fixed size, paired with the fixed 1920x1080 monitor below, whose 1920x1040 work area is 40
  // pixels shorter than the screen.
  return shell::PhysicalSize{384, 580};
}

Result<std::optional<shell::Monitor>> RecordingWindow::current_monitor() {
  std::lock_guard hold(mutex_);
  if (failure_) return fail(*failure_);
  shell::Monitor m;
  m.size = {1920, 1080};
  m.work_area_size = {1920, 1040};
  return std::optional<shell::Monitor>(m);
}

Result<std::optional<shell::Monitor>> RecordingWindow::primary_monitor() {
  // Same answer and same failure as current_monitor; it records no operation.
  return current_monitor();
}

Result<void> RecordingWindow::set_position(shell::PhysicalPosition position) {
  // For example, position {100, -20} is logged as "set_position 100 -20".
  return record("set_position " + std::to_string(position.x) + " " + std::to_string(position.y));
}

void RecordingWindow::on_window_event(std::function<void(shell::WindowEvent)> handler) {
  std::lock_guard hold(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> RecordingWindow::operations() const {
  std::lock_guard hold(mutex_);
  return ops_;
}

std::vector<bool> RecordingWindow::operations_on_main_thread() const {
  std::lock_guard hold(mutex_);
  return ops_on_main_;
}

bool RecordingWindow::visible() const {
  std::lock_guard hold(mutex_);
  return visible_;
}

void RecordingWindow::set_visible(bool visible) {
  std::lock_guard hold(mutex_);
  visible_ = visible;
}

void RecordingWindow::set_failure(std::optional<std::string> message) {
  std::lock_guard hold(mutex_);
  failure_ = std::move(message);
}

Result<void> RecordingTray::set_tooltip(std::optional<std::string> text) {
  std::lock_guard hold(mutex_);
  // The seq comes from the shell's shared counter, so a tooltip change and an emitted event can be
  // ordered against each other.
  changes_.push_back({std::move(text), shell_.on_main(), shell_.next_seq()});
  return {};
}

std::optional<std::string> RecordingTray::tooltip() const {
  std::lock_guard hold(mutex_);
  // Before any change, the tooltip is the one the tray was built with; after a change to none, the
  // result is none, not the built-in text.
  if (changes_.empty()) return settings_.tooltip;
  return changes_.back().text;
}

std::vector<TooltipChange> RecordingTray::changes() const {
  std::lock_guard hold(mutex_);
  return changes_;
}

RecordingShell::RecordingShell() {
  windows_.push_back(std::make_shared<RecordingWindow>(*this, "main"));
}

RecordingShell::~RecordingShell() = default;

Result<void> RecordingShell::emit(std::string_view event, std::string_view payload_json) {
  {
    std::lock_guard hold(mutex_);
    // The lock is dropped before post_and_wait because the posted function locks mutex_ itself on
    // the main thread; holding it here would block that function.
    if (emit_failure_) return fail(*emit_failure_);
  }
  // As a real shell hands events to the page: on the main thread, after what the caller
  // posted there before (the tooltip). Recorded before this returns.
  EmittedEvent emitted{std::string(event), std::string(payload_json), on_main(), 0, {}};
  // on_main() was captured on the calling thread, so on_main_thread tells where emit was called,
  // while seq and at are taken on the main thread.
  main_.post_and_wait([&] {
    std::lock_guard hold(mutex_);
    emitted.seq = next_seq();
    emitted.at = Clock::now();
    events_.push_back(std::move(emitted));
    changed_.notify_all();
  });
  return {};
}

std::shared_ptr<shell::Window> RecordingShell::get_window(std::string_view label) {
  return window(label);
}

Result<shell::Image> RecordingShell::image_from_png(const std::vector<std::uint8_t>&) {
  // Returns the same 1x1 image with four zero bytes whatever PNG is passed.
  return shell::Image{1, 1, {0, 0, 0, 0}};
}

Result<void> RecordingShell::build_tray_icon(shell::TrayIconSettings settings) {
  std::lock_guard hold(mutex_);
  // Trays with the same id can be added twice; tray() then finds the first.
  trays_.push_back(std::make_shared<RecordingTray>(*this, std::move(settings)));
  return {};
}

std::shared_ptr<shell::TrayIcon> RecordingShell::tray_by_id(std::string_view id) {
  return tray(id);
}

Result<void> RecordingShell::register_global_shortcut(const shell::Shortcut& shortcut) {
  std::lock_guard hold(mutex_);
  shortcuts_.push_back(shortcut);
  return {};
}

Result<void> RecordingShell::open_url(std::string_view url, shell::OpenOutcome outcome) {
  std::function<void(const std::string&)> handler;
  std::optional<std::string> late_failure;
  {
    std::lock_guard hold(mutex_);
    // A failure returns before recording, so opened_urls lists only the calls that succeeded.
    if (open_url_failure_) return fail(*open_url_failure_);
    urls_.emplace_back(url);
    handler = open_url_handler_;
    // The late failure is read now, so changing it afterwards does not affect this call's outcome.
    late_failure = open_url_late_failure_;
    changed_.notify_all();
  }
  // The handler runs outside the lock, so it may call back into the shell.
  if (handler) handler(std::string(url));
  if (outcome) {
    // Posted rather than waited for, so the outcome runs on the main thread after open_url has
    // returned.
    main_.post([outcome = std::move(outcome), late_failure] {
      outcome(late_failure ? Result<void>(fail(*late_failure)) : Result<void>());
    });
  }
  return {};
}

void RecordingShell::on_open_url(std::function<void(const std::string&)> handler) {
  std::lock_guard hold(mutex_);
  open_url_handler_ = std::move(handler);
}

void RecordingShell::exit(int status) {
  std::lock_guard hold(mutex_);
  exit_status_ = status;
}

std::vector<EmittedEvent> RecordingShell::events() const {
  std::lock_guard hold(mutex_);
  return events_;
}

std::vector<EmittedEvent> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard hold(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::opened_urls() const {
  std::lock_guard hold(mutex_);
  return urls_;
}

std::optional<int> RecordingShell::exit_status() const {
  std::lock_guard hold(mutex_);
  return exit_status_;
}

void RecordingShell::prefer_dark_theme(bool dark) {
  std::lock_guard hold(mutex_);
  dark_theme_ = dark;
}

std::optional<bool> RecordingShell::dark_theme() const {
  std::lock_guard hold(mutex_);
  return dark_theme_;
}

std::vector<shell::Shortcut> RecordingShell::shortcuts() const {
  std::lock_guard hold(mutex_);
  return shortcuts_;
}

std::shared_ptr<RecordingWindow> RecordingShell::window(std::string_view label) {
  std::lock_guard hold(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::shared_ptr<RecordingTray> RecordingShell::tray(std::string_view id) {
  std::lock_guard hold(mutex_);
  for (const auto& t : trays_) {
    if (t->settings().id == id) return t;
  }
  return nullptr;
}

void RecordingShell::remove_window(std::string_view label) {
  std::lock_guard hold(mutex_);
  // Removes the window from the lookup only; shared pointers held elsewhere keep it alive.
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

void RecordingShell::clear_events() {
  std::lock_guard hold(mutex_);
  events_.clear();
}

bool RecordingShell::wait_for_events(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock hold(mutex_);
  // The predicate is checked before waiting, so this returns true at once when n events are
  // already stored; it counts events of every name.
  return changed_.wait_for(hold, limit, [&] { return events_.size() >= n; });
}

void RecordingShell::set_emit_failure(std::optional<std::string> message) {
  std::lock_guard hold(mutex_);
  emit_failure_ = std::move(message);
}

void RecordingShell::set_open_url_late_failure(std::optional<std::string> message) {
  std::lock_guard hold(mutex_);
  open_url_late_failure_ = std::move(message);
}

void RecordingShell::set_open_url_failure(std::optional<std::string> message) {
  std::lock_guard hold(mutex_);
  open_url_failure_ = std::move(message);
}

}  // namespace ovik::testing
