#pragma once
// Windows only: UTF-16 conversions and the system's error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform::win32 {

std::wstring to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8_lossy(std::wstring_view utf16);
// None when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8_strict(std::wstring_view utf16);

// The system's message for a Windows error code, without its line break.
std::string error_message(std::uint32_t code);
// HRESULT_FROM_WIN32 of the code, as a signed 32-bit number.
std::int32_t hresult_from_win32(std::uint32_t code);
// "<message> (os error <HRESULT>)": how registry failures read.
std::string registry_error_text(std::uint32_t code);
// "<message> (os error <code>)": how other failures read.
std::string plain_error_text(std::uint32_t code);

}  // namespace ovik::platform::win32
