// The session bus: how a start finds it before the toolkit starts, and the running copy's
// name there.
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "shell/gtk/shell_impl.hpp"

namespace ovik::shell::gtk {

namespace {

constexpr auto kConnect = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// How the child that asks the bus ends.
enum : int { kNone = 40, kFree = 41, kHandedOver = 42 };

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// What GApplication answers for a second start, and all this program asks of it.
constexpr const char* kActivate =
    "<node><interface name='org.gtk.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

}  // namespace

BusName BusName::for_folder(const std::optional<std::filesystem::path>& folder,
                            const std::string& app_id) {
  std::string name = app_id;
  if (folder) {
    // The user's usual settings folder, as the settings file finds it without
    // XDG_CONFIG_HOME.
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
      home = value;
    } else if (const passwd* user = getpwuid(getuid());
               user != nullptr && user->pw_dir != nullptr) {
      home = user->pw_dir;
    }
    std::error_code error;
    const auto here = std::filesystem::weakly_canonical(*folder, error);
    const auto usual = std::filesystem::weakly_canonical(home / ".config" / app_id, error);
    if (home.empty() || here != usual) {
      // Stable for the folder, and a valid element of a bus name.
      gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, here.c_str(), -1);
      name += ".folder_" + std::string(digest, 16);
      g_free(digest);
    }
  }
  std::string path = "/" + name;
  std::replace(path.begin(), path.end(), '.', '/');
  return BusName{name, path};
}

SessionBus SessionBus::given() {
  SessionBus bus;
  bus.given_address_ = variable("DBUS_SESSION_BUS_ADDRESS");
  bus.given_no_at_bridge_ = variable("NO_AT_BRIDGE");
  if (bus.given_address_ && !bus.given_address_->empty()) {
    bus.address_ = bus.given_address_;
  } else if (const auto runtime = variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    // Where the libraries look next.
    const std::string socket = *runtime + "/bus";
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      bus.address_ = std::string("unix:path=") + escaped;
      g_free(escaped);
    }
  }
  return bus;
}

SessionBus::Answer SessionBus::ask(std::chrono::milliseconds limit,
                                   const BusName* hand_over_to) const {
  if (!address_) return Answer::Absent;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return Answer::Absent;
  if (child == 0) {
    // Ends with the start, whose limit it may outlive otherwise (a hung bus).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kNone);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_->c_str(), kConnect,
                                                                  nullptr, nullptr, nullptr);
    if (bus == nullptr) _exit(kNone);
    if (hand_over_to == nullptr) _exit(kFree);
    // Answered once the copy has shown itself, or at once where none holds the name.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, hand_over_to->name.c_str(), hand_over_to->path.c_str(), "org.gtk.Application",
        "Activate", g_variant_new("(a{sv})", nullptr), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        G_MAXINT, nullptr, nullptr);
    _exit(reply != nullptr ? kHandedOver : kFree);
  }
  // Waited for without a thread: this process may yet change its environment.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return Answer::Hung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status)) return Answer::Absent;
  switch (WEXITSTATUS(status)) {
    case kFree:
      return Answer::Free;
    case kHandedOver:
      return Answer::HandedOver;
    default:
      return Answer::Absent;
  }
}

void SessionBus::keep_off() {
  // GIO (GTK's and WebKit's own calls, the URL launch) and the accessibility bridge,
  // which would otherwise find the accessibility bus through the hung one or on the
  // display (where it hangs with it).
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  kept_off_ = true;
}

ChildEnvironment SessionBus::for_children() const {
  if (!kept_off_) return {};
  return {{"DBUS_SESSION_BUS_ADDRESS", given_address_}, {"NO_AT_BRIDGE", given_no_at_bridge_}};
}

// The connection being made for the copy's name: a copy that goes meanwhile cancels it.
struct SingleInstance::Joining {
  SingleInstance* self;
  GCancellable* cancel;
  BusName name;
};

void SingleInstance::join_bus(const BusName& name, const std::string& address) {
  // A connection of the program's own, to the bus as the session gave it: made whenever
  // the bus answers (a hung one, once it goes on), and never waited for.
  bus_cancel_ = g_cancellable_new();
  auto* joining = new Joining{this, G_CANCELLABLE(g_object_ref(bus_cancel_)), name};
  g_dbus_connection_new_for_address(address.c_str(), kConnect, nullptr, bus_cancel_,
                                    &SingleInstance::on_bus_joined, joining);
}

void SingleInstance::on_bus_joined(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Joining> joining(static_cast<Joining*>(data));
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  const bool cancelled = g_cancellable_is_cancelled(joining->cancel);
  g_object_unref(joining->cancel);
  if (bus == nullptr) return;
  if (cancelled) {
    g_object_unref(bus);
    return;
  }
  SingleInstance* self = joining->self;
  self->bus_ = bus;
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kActivate, nullptr);
  static const GDBusInterfaceVTable vtable = [] {
    GDBusInterfaceVTable table{};
    table.method_call = &SingleInstance::on_activate;
    return table;
  }();
  self->bus_object_ = g_dbus_connection_register_object(
      bus, joining->name.path.c_str(), node->interfaces[0], &vtable, self, nullptr, nullptr);
  // Queued behind the name's holder, if any: the image before this one (started again in
  // this process) lets go of it as it ends.
  self->bus_owner_ =
      g_bus_own_name_on_connection(bus, joining->name.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
}

void SingleInstance::on_activate(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                                 gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  if (self->deaf_) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the program is ending");
    return;
  }
  if (self->on_second_start_) self->on_second_start_();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace ovik::shell::gtk
