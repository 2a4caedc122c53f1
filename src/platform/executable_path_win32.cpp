/*
 * Asks Windows for the running module's path in a buffer that doubles until the path fits, then
 * converts it to UTF-8 with unpaired surrogates replaced.
 */
#include <windows.h>

#include <vector>

#include "platform/executable_path.hpp"
#include "platform/win32_text.hpp"

namespace ovik::platform {

Result<std::string> current_executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // Cleared first because a successful call need not reset the last error, and the truncation
    // check below reads it.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win32::plain_error_text(GetLastError()));
    // A full buffer means the path was cut short.
    if (n < buf.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return win32::to_utf8_lossy(std::wstring_view(buf.data(), n));
    // Doubling stops at 32768 units: from MAX_PATH (260) the sizes run 520, 1040 … 16640, 33280,
    // and a path still cut short at 33280 fails with the insufficient-buffer text.
    if (buf.size() >= 32768) return fail(win32::plain_error_text(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ovik::platform
