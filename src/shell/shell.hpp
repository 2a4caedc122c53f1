#pragma once
// The desktop shell as the application core sees it. The core (src/lib) knows the
// shell only through these interfaces, so everything above the GTK layer runs in
// tests without a display (tests use a recording implementation).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "runtime/main_thread.hpp"
#include "support/result.hpp"

namespace ovik::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A screen rectangle as the shell reports it: each half in physical or logical pixels.
struct Rect {
  std::variant<PhysicalPosition, LogicalPosition> position;
  std::variant<PhysicalSize, LogicalSize> size;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// Shown: the window has mapped; a show completes only once the page has rendered what
// it was sent while hidden. PageReloaded: the page was loaded again while the window is
// shown (its web process had ended).
enum class WindowEvent { FocusGained, FocusLost, Shown, PageReloaded, Other };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> center() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  // Every event of this window reaches the handler on the main thread.
  virtual void on_window_event(std::function<void(WindowEvent)> handler) = 0;
};

// One entry of a native menu; a separator has no id and no caption.
struct MenuItem {
  std::string id;
  std::string caption;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool separator = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState button_state = ButtonState::Up;
  Rect rect;  // the icon's rectangle on the screen
};

// A decoded image (RGBA, 8 bits per channel).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayIconSettings {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(std::string item_id)> on_menu_event;
  std::function<void(TrayIconEvent)> on_icon_event;
  Image icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // None removes the tooltip.
  virtual Result<void> set_tooltip(std::optional<std::string> text) = 0;
};

// How an opened URL fared in the end: success, or why no browser came up.
using OpenOutcome = std::function<void(Result<void>)>;

enum class ShortcutState { Pressed, Released };

struct Shortcut {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key_code;  // physical key, e.g. "KeyT"
  bool operator==(const Shortcut&) const = default;
};

// Answers one call of the page exactly once.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string message) = 0;
};

// The program's own commands: answers through reply and returns true, or returns false
// without answering when it does not know the name (the shell then answers not found).
using InvokeHandler = std::function<bool(const std::string& command, const std::string& args_json,
                                         std::shared_ptr<Reply> reply)>;

// State the application hands to the shell for the life of the process, one value per type.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard guard(lock_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard guard(lock_);
    auto found = values_.find(std::type_index(typeid(T)));
    return found == values_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex lock_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

class Shell {
 public:
  virtual ~Shell() = default;
  StateRegistry& managed() { return managed_; }
  // Emits an event with a JSON payload (its text) to every target, through the main
  // thread: after whatever the calling thread posted there before.
  virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
  // The window with this label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual Result<Image> image_from_png(const std::vector<std::uint8_t>& png) = 0;
  virtual Result<void> build_tray_icon(TrayIconSettings settings) = 0;
  // The tray icon with this id, or null.
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
  virtual Result<void> register_global_shortcut(const Shortcut& shortcut) = 0;
  // Opens a URL in the system's default handler, never through a shell command, and
  // never waits for the browser. Any thread; the main thread does its part. The result
  // is what is known at once. When it is success, `outcome` hears once, on the main
  // thread and possibly before this returns, how the opening ended: a handler that runs
  // on (xdg-open with a browser in the foreground) ends whenever it does, maybe failing.
  virtual Result<void> open_url(std::string_view url, OpenOutcome outcome) = 0;
  Result<void> open_url(std::string_view url) { return open_url(url, {}); }
  // Ends the application with this status.
  virtual void exit(int status) = 0;
  // The toolkit's own widgets (menus, a select's option list) in the dark or the light
  // variant of its theme, as the program's theme is.
  virtual void prefer_dark_theme(bool) {}
  virtual runtime::MainThread& main_thread() = 0;

 private:
  StateRegistry managed_;
};

}  // namespace ovik::shell
