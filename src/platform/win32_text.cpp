/*
 * Converts text between UTF-8 and the UTF-16 of the Windows API and turns system error codes into
 * "message (os error N)" text. The lossy and strict UTF-8 conversions share one decoding loop that
 * differs only in what an unpaired surrogate does. The two error-text forms share error_message
 * and differ only in how the number is shown.
 */
#include "platform/win32_text.hpp"

#include <windows.h>

#include "support/text.hpp"

namespace ovik::platform::win32 {

std::wstring to_utf16(std::string_view utf8) {
  std::wstring out;
  // Empty input returns at once, since the API treats a zero length as an error.
  if (utf8.empty()) return out;
  // The first call only measures; the second converts into a buffer of exactly that many UTF-16
  // units.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  out.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {
// Decodes UTF-16; an unpaired surrogate is replaced or, without a replacement, ends the decode.
bool decode(std::wstring_view s, std::string& out, bool replace) {
  // Surrogate pairs are combined: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = static_cast<char16_t>(s[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      char32_t lo = static_cast<char16_t>(s[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a lone low surrogate, a high one at the end, or a high one not followed by a low
    // one.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!replace) return false;
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return true;
}
}  // namespace

std::string to_utf8_lossy(std::wstring_view utf16) {
  std::string out;
  // The result is ignored because with replacement on the loop always runs to the end.
  decode(utf16, out, true);
  return out;
}

std::optional<std::string> to_utf8_strict(std::wstring_view utf16) {
  std::string out;
  if (!decode(utf16, out, false)) return std::nullopt;
  return out;
}

std::string error_message(std::uint32_t code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which LocalFree releases below; language 0 lets the system
  // choose.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = to_utf8_lossy(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  // System messages end in a line break, which is trimmed along with any trailing spaces.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "Unknown error";
  return text;
}

std::int32_t hresult_from_win32(std::uint32_t code) {
  // Zero and codes negative as signed values pass unchanged; others keep their low 16 bits under
  // the Win32 facility with the top bit set, so code 2 becomes 0x80070002, that is -2147024894.
  if (static_cast<std::int32_t>(code) <= 0) return static_cast<std::int32_t>(code);
  return static_cast<std::int32_t>((code & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

std::string registry_error_text(std::uint32_t code) {
  return error_message(code) + " (os error " + std::to_string(hresult_from_win32(code)) + ")";
}

// Unlike registry_error_text, the raw code is shown, e.g. 2 instead of -2147024894.
std::string plain_error_text(std::uint32_t code) {
  return error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace ovik::platform::win32
