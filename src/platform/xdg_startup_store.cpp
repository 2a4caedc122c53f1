/*
 * Maps each startup name to a desktop entry file named "<name>.desktop" in the machine or user
 * autostart folder through entry_path, and checks machine writes with check_writable. Files are
 * read whole and replaced whole. Reads and the approval rewrite split the text into lines, track
 * whether the current group is "[Desktop Entry]", and act only on key/value lines inside that
 * group. The Run value is the unescaped Exec key. Approval is reported as a 12-byte record built
 * from whether a disable mark is present. Writing approval removes those marks and ignores the
 * record passed in.
 */
#include "platform/xdg_startup_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace ovik::platform {

namespace fs = std::filesystem;

namespace {

// The only group whose keys are read or rewritten; a group line matches once its spaces and tabs
// are trimmed.
constexpr std::string_view kGroup = "[Desktop Entry]";

// Permission errors become AccessDenied and a missing path or non-directory component becomes
// NotFound; every other errno becomes Other, and each kind carries os_error_text.
StartupFailure failure_from_errno(int err) {
  auto kind = StartupFailure::Kind::Other;
  if (err == EACCES || err == EPERM) kind = StartupFailure::Kind::AccessDenied;
  if (err == ENOENT || err == ENOTDIR) kind = StartupFailure::Kind::NotFound;
  return {kind, os_error_text(err)};
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files read like LF files. A final
// newline adds no empty line ("a\nb\n" gives "a", "b"), while blank lines in the middle stay as
// empty views into text, which must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Key and value of an entry line, or none for groups, comments and blank lines.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Splits at the first '=', so "Exec=a=b" gives key "Exec" and value "a=b", each trimmed of
  // spaces and tabs.
  return std::pair{trim_ascii(line.substr(0, eq)), trim_ascii(line.substr(eq + 1))};
}

bool is_group(std::string_view line) {
  return !line.empty() && line.front() == '[';
}

// Values are compared exactly, so "Hidden=True" or "X-GNOME-Autostart-enabled=FALSE" is no disable
// mark.
bool is_disable_mark(std::string_view key, std::string_view value) {
  return (key == "Hidden" && value == "true") ||
         (key == "X-GNOME-Autostart-enabled" && value == "false");
}

// Undoes the escapes of a desktop entry string value.
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps both characters: "\;" stays "\;", while "a\sb" becomes "a b".
      default:
        out += '\\';
        out += v[i];
        break;
    }
  }
  return out;
}

// Every backslash is doubled and newline, tab and CR are escaped, so
// unescape_value(escape_value(x)) gives back x for any x; spaces are left as they are rather than
// written as "\s".
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

StoreResult<std::string> read_file(const fs::path& path) {
  auto file = read_small_file(path);
  // A non-zero error from read_small_file is an errno value, so a missing file reads as NotFound.
  if (file.error != 0) return failure_from_errno(file.error);
  return std::move(file.data);
}

// Whole or not at all: an envelope may read the entry while it is being written.
StoreResult<void> write_file(const fs::path& path, std::string_view data) {
  // A non-zero return from replace_file is an errno value and maps like a read error.
  if (int err = replace_file(path, data, 0644, ModeRule::KeepExisting))
    return failure_from_errno(err);
  return {};
}

}  // namespace

XdgStartupStore::XdgStartupStore(std::optional<fs::path> machine_dir,
                                 std::optional<fs::path> user_dir, bool may_write_machine)
    : machine_dir_(std::move(machine_dir)),
      user_dir_(std::move(user_dir)),
      may_write_machine_(may_write_machine) {}

// Only the first entry of $XDG_CONFIG_DIRS is used: "/opt/xdg:/etc/xdg" gives
// "/opt/xdg/autostart", while an empty variable or an empty first entry (":/opt/xdg") falls back
// to "/etc/xdg". With no user config base, the user folder is none and every user-scope call fails
// with "unknown path".
std::shared_ptr<XdgStartupStore> XdgStartupStore::from_environment() {
  std::string first = "/etc/xdg";
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"); dirs && *dirs) {
    std::string_view all(dirs);
    auto head = all.substr(0, all.find(':'));
    if (!head.empty()) first = std::string(head);
  }
  std::optional<fs::path> user;
  if (auto base = user_config_base()) user = *base / "autostart";
  return std::make_shared<XdgStartupStore>(fs::path(first) / "autostart", std::move(user),
                                           ::geteuid() == 0);
}

// Example: "/opt/a b/x%y" becomes "\"/opt/a b/x%%y\"". write_run_value then passes this through
// escape_value, so a single backslash in the path is written to the file as four and reads back
// from Exec as two.
std::string XdgStartupStore::exec_line(std::string_view path) {
  // Inside a quoted argument these four characters take a backslash; "%" is a
  // field code unless doubled.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

StoreResult<fs::path> XdgStartupStore::entry_path(StartupScope scope, std::string_view name) const {
  const auto& dir = scope == StartupScope::Machine ? machine_dir_ : user_dir_;
  // A folder that could not be determined is reported as Other rather than NotFound.
  if (!dir) return StartupFailure{StartupFailure::Kind::Other, "unknown path"};
  return *dir / (std::string(name) + ".desktop");
}

StoreResult<void> XdgStartupStore::check_writable(StartupScope scope) const {
  // Only machine scope without root is refused here, reported as EACCES so it reads as
  // AccessDenied. Failures in the user folder come from the file calls themselves.
  if (scope == StartupScope::Machine && !may_write_machine_) return failure_from_errno(EACCES);
  return {};
}

// Resolves the path, checks permission, creates any missing autostart folders, then replaces the
// file. The new text holds only Type, Name and Exec, so any earlier disable marks are dropped and
// the rewritten entry reads as approved.
StoreResult<void> XdgStartupStore::write_run_value(StartupScope scope, std::string_view name,
                                                   std::string_view command_path) {
  auto path = entry_path(scope, name);
  if (!path) return path.failure();
  if (auto ok = check_writable(scope); !ok) return ok;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return failure_from_errno(ec.value());
  std::string text(kGroup);
  text += "\nType=Application\nName=" + escape_value(name) +
          "\nExec=" + escape_value(exec_line(command_path)) + "\n";
  return write_file(*path, text);
}

// The entry is read before permission is checked, so a missing entry reports NotFound. On machine
// scope, a non-root call fails even when there is no mark to remove.
StoreResult<void> XdgStartupStore::write_approval(StartupScope scope, std::string_view name,
                                                  const std::vector<std::uint8_t>&) {
  // Approval lives in the entry itself: approving drops the desktop's disable marks.
  auto path = entry_path(scope, name);
  if (!path) return path.failure();
  auto data = read_file(*path);
  if (!data) return data.failure();
  if (auto ok = check_writable(scope); !ok) return ok;
  std::string kept;
  bool in_group = false, changed = false;
  for (auto line : split_lines(*data)) {
    if (is_group(line)) in_group = trim_ascii(line) == kGroup;
    auto kv = key_value(line);
    if (in_group && kv && is_disable_mark(kv->first, kv->second)) {
      changed = true;
      continue;
    }
    // Kept lines are joined with '\n', so a rewrite turns CRLF into LF and gives the file a final
    // newline.
    kept.append(line);
    kept += '\n';
  }
  // When no mark was found, the file is left untouched.
  if (!changed) return {};
  return write_file(*path, kept);
}

StoreResult<void> XdgStartupStore::delete_run_value(StartupScope scope, std::string_view name) {
  auto path = entry_path(scope, name);
  if (!path) return path.failure();
  std::error_code ec;
  // An error from exists counts as absence, so it also reports not found.
  if (!fs::exists(*path, ec)) return startup_not_found();
  if (auto ok = check_writable(scope); !ok) return ok;
  // errno is read right after unlink, before any other call can change it.
  if (::unlink(path->c_str()) != 0) return failure_from_errno(errno);
  return {};
}

// Takes the last Exec key inside any "[Desktop Entry]" group and ignores Exec keys in other
// groups. The value is returned unescaped but still in exec_line's quoted form, not as the bare
// path.
StoreResult<RunValue> XdgStartupStore::read_run_value(StartupScope scope, std::string_view name) {
  auto path = entry_path(scope, name);
  if (!path) return path.failure();
  auto data = read_file(*path);
  if (!data) return data.failure();
  bool in_group = false, seen_group = false;
  std::optional<std::string> exec;
  for (auto line : split_lines(*data)) {
    if (is_group(line)) {
      in_group = trim_ascii(line) == kGroup;
      seen_group = seen_group || in_group;
      continue;
    }
    auto kv = key_value(line);
    if (in_group && kv && kv->first == "Exec") exec = unescape_value(kv->second);
  }
  // A file that is no launchable entry is a value of a foreign type.
  if (!seen_group || !exec) return RunValue{StartupValueType::Other, std::nullopt};
  // Text that is not valid UTF-8 keeps the String type but carries no value.
  if (!is_valid_utf8(*exec)) return RunValue{StartupValueType::String, std::nullopt};
  return RunValue{StartupValueType::String, std::move(exec)};
}

// A mark found anywhere in the group counts. For example, Hidden=true gives a record of 03 00 00
// 00 01 followed by seven zero bytes, and an entry with no mark gives 02 followed by eleven zeros.
// A missing file is a failure, not a record.
StoreResult<std::vector<std::uint8_t>> XdgStartupStore::read_approval(StartupScope scope,
                                                                      std::string_view name) {
  auto path = entry_path(scope, name);
  if (!path) return path.failure();
  auto data = read_file(*path);
  if (!data) return data.failure();
  bool in_group = false, disabled = false;
  for (auto line : split_lines(*data)) {
    if (is_group(line)) in_group = trim_ascii(line) == kGroup;
    auto kv = key_value(line);
    if (in_group && kv && is_disable_mark(kv->first, kv->second)) disabled = true;
  }
  // The registry's approval record: a disabled entry carries a non-zero time in
  // its last eight bytes.
  std::vector<std::uint8_t> record(12, 0);
  record[0] = disabled ? 0x03 : 0x02;
  if (disabled) record[4] = 1;
  return record;
}

}  // namespace ovik::platform
