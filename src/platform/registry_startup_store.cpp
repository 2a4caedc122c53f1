/*
 * Reads and writes "start with the system" entries in the registry's Run and StartupApproved keys
 * of the chosen hive. Each operation opens its own key through the Key holder, which closes it on
 * every return. Windows error codes become StartupFailure values through registry_failure, so a
 * missing key or value reads as NotFound. Values are read through query, which grows its buffer
 * until the data fits.
 */
#include "platform/registry_startup_store.hpp"

#include <windows.h>

#include <cstring>

#include "platform/win32_text.hpp"

namespace ovik::platform {

namespace {

// Both paths are opened under the hive picked by hive(), so the same keys serve machine-wide and
// per-user entries.
constexpr const wchar_t* kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

HKEY hive(StartupScope scope) {
  return scope == StartupScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Owns one open registry handle and closes it on destruction, so each early return below releases
// it; copying is deleted to keep a single owner.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Handed to the Reg*Ex calls to receive the opened handle.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Reads a value whole; its type goes to *type.
LSTATUS query(HKEY key, const std::wstring& name, DWORD* type, std::vector<BYTE>& data) {
  // The first pass, with data empty, passes no buffer so the call reports only the size; a
  // non-empty value then gets a buffer that size and the call repeats, as it does on
  // ERROR_MORE_DATA when the value grew meanwhile. An empty value returns success with data empty.
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type,
                                  data.empty() ? nullptr : data.data(), &size);
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && size > 0)) {
      data.resize(size);
      continue;
    }
    // Shrinks to the bytes actually written, which may be fewer than the buffer holds.
    if (rc == ERROR_SUCCESS) data.resize(size);
    return rc;
  }
}

}  // namespace

// Only access denied and file not found get their own kind; every other code is Other. The text
// shows the code in its HRESULT form.
StartupFailure registry_failure(std::uint32_t code) {
  auto kind = StartupFailure::Kind::Other;
  if (code == ERROR_ACCESS_DENIED) kind = StartupFailure::Kind::AccessDenied;
  if (code == ERROR_FILE_NOT_FOUND) kind = StartupFailure::Kind::NotFound;
  return {kind, win32::registry_error_text(code)};
}

StoreResult<void> RegistryStartupStore::write_run_value(StartupScope scope, std::string_view name,
                                                        std::string_view command_path) {
  Key key;
  // Creates the Run key when it is missing, unlike the other operations, which only open theirs.
  LSTATUS rc = RegCreateKeyExW(hive(scope), kRunKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                               key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  // The path in double quotes, so a path with spaces starts as one program with no arguments.
  std::wstring command = L"\"" + win32::to_utf16(command_path) + L"\"";
  // The size counts the terminating NUL.
  rc = RegSetValueExW(key.get(), win32::to_utf16(name).c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(command.c_str()),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  return {};
}

StoreResult<void> RegistryStartupStore::write_approval(StartupScope scope, std::string_view name,
                                                       const std::vector<std::uint8_t>& record) {
  Key key;
  // Opened, never created: a missing StartupApproved key gives ERROR_FILE_NOT_FOUND, which
  // registry_failure turns into NotFound.
  LSTATUS rc = RegOpenKeyExW(hive(scope), kApprovedKey, 0, KEY_WRITE, key.out());
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  rc = RegSetValueExW(key.get(), win32::to_utf16(name).c_str(), 0, REG_BINARY, record.data(),
                      static_cast<DWORD>(record.size()));
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  return {};
}

StoreResult<void> RegistryStartupStore::delete_run_value(StartupScope scope,
                                                         std::string_view name) {
  Key key;
  LSTATUS rc = RegOpenKeyExW(hive(scope), kRunKey, 0, KEY_WRITE, key.out());
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  // A missing value also fails with file not found and so reads as NotFound.
  rc = RegDeleteValueW(key.get(), win32::to_utf16(name).c_str());
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  return {};
}

StoreResult<RunValue> RegistryStartupStore::read_run_value(StartupScope scope,
                                                           std::string_view name) {
  Key key;
  LSTATUS rc = RegOpenKeyExW(hive(scope), kRunKey, 0, KEY_READ, key.out());
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  rc = query(key.get(), win32::to_utf16(name), &type, data);
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  RunValue value;
  // Any registry type outside the four listed is reported as Other.
  switch (type) {
    case REG_SZ:
      value.type = StartupValueType::String;
      break;
    case REG_EXPAND_SZ:
      value.type = StartupValueType::ExpandString;
      break;
    case REG_BINARY:
      value.type = StartupValueType::Binary;
      break;
    case REG_DWORD:
      value.type = StartupValueType::Dword;
      break;
    default:
      value.type = StartupValueType::Other;
      break;
  }
  // Only the two string types get text; any other type leaves it empty, so it does not count as an
  // entry.
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // The byte count is cut to whole UTF-16 units, so an odd trailing byte is dropped.
    std::wstring units(data.size() / sizeof(wchar_t), L'\0');
    if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * sizeof(wchar_t));
    while (!units.empty() && units.back() == L'\0') units.pop_back();
    // Trailing NULs are stripped first, since a stored string may carry one or more terminators;
    // an unpaired surrogate makes the text none instead of a replaced character.
    value.text = win32::to_utf8_strict(units);
  }
  return value;
}

StoreResult<std::vector<std::uint8_t>> RegistryStartupStore::read_approval(StartupScope scope,
                                                                           std::string_view name) {
  Key key;
  LSTATUS rc = RegOpenKeyExW(hive(scope), kApprovedKey, 0, KEY_READ, key.out());
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  rc = query(key.get(), win32::to_utf16(name), &type, data);
  if (rc != ERROR_SUCCESS) return registry_failure(static_cast<std::uint32_t>(rc));
  // The bytes come back whatever type the value is stored as.
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Each call makes a new store; it holds no state, as every operation opens and closes its own key.
std::shared_ptr<StartupStore> system_startup_store() {
  return std::make_shared<RegistryStartupStore>();
}

}  // namespace ovik::platform
