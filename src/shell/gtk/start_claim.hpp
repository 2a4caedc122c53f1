#pragma once
// What a start claims before anything else: one running copy per settings folder, the
// session bus as the start finds it, and what an earlier image of the program handed
// over. GLib and GIO only: the executable claims with this alone and loads the toolkit
// only once the start knows it runs.

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::shell::gtk {

// Variables that what the program starts for the user (and the program started anew in
// its own process) gets over the program's own environment: set, or without a value unset.
using ChildEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The program's name on the session bus, and the object there that shows its popover
// (org.gtk.Application's Activate, as GApplication answers it). Copies count as one when
// they share the settings folder: the user's default folder keeps the application id,
// any other folder gets a name of its own, the same for every copy that uses it.
struct BusName {
  std::string name;
  std::string path;
  static BusName for_folder(const std::optional<std::filesystem::path>& folder,
                            const std::string& app_id);
};

// The session bus as a start finds it, asked before the program starts threads or the
// toolkit. A bus that does not answer in time hangs (its daemon stopped): the toolkit,
// WebKit and GIO then keep off it for the life of the process (they would wait for it on
// the main thread without end). What the program starts for the user still gets the
// session's own bus, and the copy takes its name there once the bus answers.
class SessionBus {
 public:
  enum class Answer { Hung, Absent, Free, HandedOver };
  static constexpr std::chrono::seconds kLimit{2};
  // The bus the session gave this process.
  static SessionBus given();
  // Where it is: the session's address, else its usual place; none without either.
  const std::optional<std::string>& address() const { return address_; }
  // How the bus answers within `limit`, asked from a child process so that nothing of
  // this one touches it: Hung, no bus (Absent), or Free; given a name, whether the copy
  // holding it showed itself (HandedOver).
  Answer ask(std::chrono::milliseconds limit, const BusName* hand_over_to = nullptr) const;
  // This process keeps off the bus from now on. Before the program starts threads: it goes
  // through the environment, which the libraries read.
  void keep_off();
  bool kept_off() const { return kept_off_; }
  // What the program starts gets the bus as the session gave it.
  ChildEnvironment for_children() const;

 private:
  std::optional<std::string> address_;
  std::optional<std::string> given_address_, given_no_at_bridge_;
  bool kept_off_ = false;
};

// One running copy per settings folder. The first copy holds a lock on its settings
// folder (or, where that cannot be made or others could hold it, on a private folder of
// the user's), named in the folder's instance.lock: a second start signals the process
// that it proves holds the lock, and ends once that copy answers that it took it. Once set
// up, the copy listens for the signal and answers on the session bus under its name.
class SingleInstance {
 public:
  // Unguarded: the lock guards nothing here (no folder for it, a file system without
  // locks). Unreachable: the lock is held by what the start cannot reach.
  enum class Claim { First, HandedOver, Unreachable, Unguarded };
  // How long a start waits for a copy that holds the lock and is gone, going or not yet
  // proven, or that has not taken its signal yet.
  static constexpr std::chrono::seconds kLimit{5};
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();
  // The lock on the settings folder, else on the first of `elsewhere` that is a folder of
  // the user's own that no one else can write or move; the holder named in the folder, or
  // in that private one where the settings folder cannot hold the name. Asked first of all,
  // before the program starts threads: the second start's signal stays blocked in every
  // thread, for the main loop to take. `handed`: the descriptors that held the lock in the image
  // before this one (the program started again in this process); only those that hold this
  // process's lock on the folder or its file are taken over, and none of the others is
  // closed.
  Claim claim_lock(const std::optional<std::filesystem::path>& folder,
                   const std::vector<std::filesystem::path>& elsewhere,
                   std::vector<int> handed = {},
                   std::chrono::milliseconds limit = std::chrono::milliseconds(kLimit));
  // Unreachable: what holds the lock.
  const std::string& held_by() const { return held_by_; }
  // Main thread, once the copy is set up: a second start reaches on_second_start through
  // the main loop, by the signal and, given a bus, by the name there.
  void listen(std::function<void()> on_second_start, const std::optional<BusName>& name = {},
              const std::optional<std::string>& bus_address = {});
  // The copy ends: from now on it takes no second start, which then finds the lock free.
  // Any thread.
  void stop_listening() { deaf_ = true; }
  // What holds the lock: the new image that the program starts again takes these over.
  const std::vector<int>& lock_descriptors() const { return lock_fds_; }

 private:
  struct Joining;
  // Holds the lock taken on `folder` (and `file`), and names this copy in `file` where
  // writable, else in the first of `elsewhere`.
  Claim hold(int folder, int file, bool writable,
             const std::vector<std::filesystem::path>& elsewhere);
  static gboolean on_signal(gint fd, GIOCondition condition, gpointer self);
  void join_bus(const BusName& name, const std::string& address);
  static void on_bus_joined(GObject* source, GAsyncResult* result, gpointer joining);
  static void on_activate(GDBusConnection* bus, const gchar* sender, const gchar* path,
                          const gchar* interface, const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);

  std::vector<int> lock_fds_;
  std::string held_by_;
  std::function<void()> on_second_start_;
  std::atomic<bool> deaf_{false};
  int signal_fd_ = -1;
  guint signal_source_ = 0;
  GCancellable* bus_cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint bus_object_ = 0;
  guint bus_owner_ = 0;
};

// Where the lock goes when the settings folder cannot be made or others could hold it,
// and the holder's name when the settings folder cannot be written: under
// $XDG_RUNTIME_DIR, the login's runtime folder, then the temporary folder.
std::vector<std::filesystem::path> private_lock_folders(const std::string& app_id);

// What one image of the program hands the next when WebKit ended it because a web
// process died as it started (see restart.cpp).
struct RestartRecord {
  static constexpr std::size_t kMostPerMinute = 10;
  unsigned deaths = 0;                 // the page's quick deaths in a row, this one included
  bool shown = false;                  // the popover was open or opening
  std::vector<std::int64_t> times_ms;  // the restarts of the last minute (CLOCK_MONOTONIC)
  std::vector<pid_t> children;         // what the image before had started
  std::vector<int> locks;              // the descriptors that hold the one-copy lock
  std::string name;                    // the process's name, as the start gave it
  std::string encode() const;
  // None for a text that no image writes, a number out of range among it.
  static std::optional<RestartRecord> decode(std::string_view text);
  // The record for one more restart at now_ms, or none past the limit.
  static std::optional<RestartRecord> next(const std::optional<RestartRecord>& before,
                                           std::int64_t now_ms);
  // What the program says as it ends at now_ms, past the limit, over `why`.
  static std::string limit_message(const std::optional<RestartRecord>& before, std::int64_t now_ms,
                                   std::string_view why);
};
// The one image hands the next what it needs through its environment; the next takes
// it out again at once, so no process it starts inherits it.
inline constexpr const char* kRestartVariable = "OVIK_BAR_RESTART";
// The record an earlier image left, taken out of the environment; the process takes the
// name it had back. Before any thread exists.
std::optional<RestartRecord> take_restart_record();

// What a start claimed before the toolkit started, for the shell it builds.
struct StartClaim {
  std::optional<RestartRecord> restarted;
  std::unique_ptr<SingleInstance> instance;  // none: copies are not counted
  std::optional<BusName> bus_name;
  SessionBus session_bus;
};

// Claims this start, first of all in the process, before it has other threads: a second
// start hands over to the running copy, which opens its popover, and ends here with status
// 0; one that cannot reach it ends here with status 1, saying what holds the lock. Two
// copies would each write the settings from their own memory and undo each other's
// changes.
std::unique_ptr<StartClaim> claim_start();

}  // namespace ovik::shell::gtk
