#pragma once
// The desktop shell on GTK 3, WebKitGTK 4.1 and X11.

#include <functional>
#include <memory>

#include "context/context.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"

namespace ovik::shell::gtk {

using ShortcutHandler = std::function<void(Shell&, const Shortcut&, ShortcutState)>;
using SetupHook = std::function<Result<void>(Shell&)>;
using SecondStartHandler = std::function<void(Shell&)>;

class ShellImpl;
struct StartClaim;

// Web view settings for a one-page popover; the defaults are what the program uses
// (measured with tests/bench/desktop/figures.py).
struct WebViewTuning {
  enum class Cache { DocumentViewer, DocumentBrowser, WebBrowser };
  enum class Acceleration { Never, OnDemand, Forced };
  Cache cache = Cache::DocumentViewer;
  Acceleration acceleration = Acceleration::Never;
};

// Runs the event loop; created by Builder::build.
class Application {
 public:
  explicit Application(std::unique_ptr<ShellImpl> shell);
  ~Application();
  Shell& shell();
  // Creates the windows when the loop is ready, runs the setup hook, then the loop.
  // Ends the process; never returns.
  [[noreturn]] void run();

 private:
  std::unique_ptr<ShellImpl> shell_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin_opener();
  Builder& plugin_global_shortcut(ShortcutHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Called on the main thread each time a window's page has finished loading (for
  // measurements; the program itself needs no such hook).
  Builder& on_page_loaded(std::function<void()> fn);
  Builder& web_view_tuning(WebViewTuning tuning);
  // One running copy per settings folder, claimed at once: called first of all in the
  // process, before the program starts threads and the toolkit. A second start hands
  // over to the running copy, in which the handler runs (on the main thread, once the
  // setup hook has run), and ends here with status 0; one that cannot reach it ends here
  // with status 1, saying what holds the lock.
  Builder& single_instance(SecondStartHandler on_second_start);
  // Fails when there is no display to connect to.
  Result<std::unique_ptr<Application>> build(context::AppContext context);

 private:
  bool opener_ = false;
  ShortcutHandler shortcut_handler_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::function<void()> page_loaded_;
  WebViewTuning tuning_;
  SecondStartHandler second_start_;
  std::unique_ptr<StartClaim> claim_;
};

// The scheme and origin the page is served from.
inline constexpr const char* kScheme = "ovik";
inline constexpr const char* kOrigin = "ovik://localhost";

// A JSON string literal for text (quote, reverse solidus and control characters escaped).
std::string json_string(std::string_view text);

}  // namespace ovik::shell::gtk
