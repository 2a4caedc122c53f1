#pragma once
// A desktop shell for tests: no display, every call recorded. The main thread is a
// real thread that runs queued functions in order, so code that must run there (the
// local commands, the tooltip) runs there in tests too.
//
//   RecordingShell shell;                     // window "main" exists, hidden
//   shell.build_tray_icon({.id = "ovik-tray", .tooltip = "Ovik Bar"});
//   shell.main_thread().post_and_wait([&] { ... });
//   shell.wait_for_events(1);                 // blocks until one event was emitted
//   shell.events()[0].payload
//
// Failures can be switched on per operation to show how the caller reacts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/plain_main_thread.hpp"
#include "shell/shell.hpp"

namespace ovik::testing {

using Clock = std::chrono::steady_clock;

// `seq` orders the events and tooltip changes of one shell among each other.
struct EmittedEvent {
  std::string name;
  std::string payload;
  bool on_main_thread = false;
  std::uint64_t seq = 0;
  Clock::time_point at;
};

struct TooltipChange {
  std::optional<std::string> text;
  bool on_main_thread = false;
  std::uint64_t seq = 0;
};

class RecordingShell;

class RecordingWindow final : public shell::Window {
 public:
  RecordingWindow(RecordingShell& shell, std::string label)
      : shell_(shell), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> center() override;
  Result<shell::PhysicalSize> outer_size() override;
  Result<std::optional<shell::Monitor>> current_monitor() override;
  Result<std::optional<shell::Monitor>> primary_monitor() override;
  Result<void> set_position(shell::PhysicalPosition position) override;
  void on_window_event(std::function<void(shell::WindowEvent)> handler) override;

  // Operations in call order: "show", "hide", "set_focus", "center", "set_position X Y".
  std::vector<std::string> operations() const;
  // Whether each operation ran on the main thread, in the same order.
  std::vector<bool> operations_on_main_thread() const;
  bool visible() const;
  void set_visible(bool visible);
  // Every operation that can fail fails with this message while it is set.
  void set_failure(std::optional<std::string> message);

 private:
  Result<void> record(std::string op);

  RecordingShell& shell_;
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> ops_;
  std::vector<bool> ops_on_main_;
  bool visible_ = false;
  std::optional<std::string> failure_;
  std::function<void(shell::WindowEvent)> handler_;
};

class RecordingTray final : public shell::TrayIcon {
 public:
  RecordingTray(RecordingShell& shell, shell::TrayIconSettings settings)
      : shell_(shell), settings_(std::move(settings)) {}
  Result<void> set_tooltip(std::optional<std::string> text) override;

  // The tooltip it was built with, then every change.
  std::optional<std::string> tooltip() const;
  std::vector<TooltipChange> changes() const;
  const shell::TrayIconSettings& settings() const { return settings_; }

 private:
  RecordingShell& shell_;
  shell::TrayIconSettings settings_;
  mutable std::mutex mutex_;
  std::vector<TooltipChange> changes_;
};

class RecordingShell final : public shell::Shell {
 public:
  // Creates the window "main", hidden.
  RecordingShell();
  ~RecordingShell() override;

  Result<void> emit(std::string_view event, std::string_view payload_json) override;
  std::shared_ptr<shell::Window> get_window(std::string_view label) override;
  Result<shell::Image> image_from_png(const std::vector<std::uint8_t>& png) override;
  Result<void> build_tray_icon(shell::TrayIconSettings settings) override;
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view id) override;
  Result<void> register_global_shortcut(const shell::Shortcut& shortcut) override;
  using shell::Shell::open_url;
  Result<void> open_url(std::string_view url, shell::OpenOutcome outcome) override;
  void exit(int status) override;
  void prefer_dark_theme(bool dark) override;
  runtime::MainThread& main_thread() override { return main_; }

  // Recorded calls.
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<std::string> opened_urls() const;
  std::optional<int> exit_status() const;
  // The last preference for the toolkit's theme; none before the first.
  std::optional<bool> dark_theme() const;
  std::vector<shell::Shortcut> shortcuts() const;
  std::shared_ptr<RecordingWindow> window(std::string_view label = "main");
  std::shared_ptr<RecordingTray> tray(std::string_view id = "ovik-tray");
  void remove_window(std::string_view label);
  void clear_events();

  // Waits until at least n events were emitted; false when the time ran out first.
  bool wait_for_events(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Failures to simulate; none switches back to success.
  void set_emit_failure(std::optional<std::string> message);
  void set_open_url_failure(std::optional<std::string> message);
  // An opener that starts, then ends with this failure (on the main thread, after
  // open_url returned), as xdg-open does when the browser it started fails.
  void set_open_url_late_failure(std::optional<std::string> message);
  // Called with each URL opened (after it was recorded), e.g. a test browser.
  void on_open_url(std::function<void(const std::string&)> handler);

  std::uint64_t next_seq() { return seq_.fetch_add(1) + 1; }

 private:
  friend class RecordingWindow;
  friend class RecordingTray;
  bool on_main() const { return main_.is_main_thread(); }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> urls_;
  std::vector<shell::Shortcut> shortcuts_;
  std::optional<int> exit_status_;
  std::optional<bool> dark_theme_;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> open_url_failure_;
  std::optional<std::string> open_url_late_failure_;
  std::function<void(const std::string&)> open_url_handler_;
  std::atomic<std::uint64_t> seq_{0};
  std::vector<std::shared_ptr<RecordingWindow>> windows_;
  std::vector<std::shared_ptr<RecordingTray>> trays_;
  // Last member: its thread stops first, before the records it may still touch.
  runtime::PlainMainThread main_;
};

}  // namespace ovik::testing
