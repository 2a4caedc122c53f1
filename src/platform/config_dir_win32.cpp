/*
 * Asks the shell for the roaming application-data folder and joins the identifier onto it as
 * UTF-16, so the whole path stays wide.
 */
#include <windows.h>
#include <shlobj.h>

#include "platform/config_dir.hpp"
#include "platform/win32_text.hpp"

namespace ovik::platform {

std::optional<std::filesystem::path> user_config_base() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && folder) out = std::filesystem::path(std::wstring(folder));
  // Freed on both outcomes, because the shell may hand back a buffer even when the call fails.
  CoTaskMemFree(folder);
  return out;
}

Result<std::filesystem::path> app_config_dir() {
  auto base = user_config_base();
  if (!base) return fail("unknown path");
  return *base / win32::to_utf16(APP_IDENTIFIER);
}

}  // namespace ovik::platform
