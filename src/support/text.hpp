#pragma once
// Text helpers shared across the program: Unicode White_Space trimming, lossy UTF-8.

#include <string>
#include <string_view>

namespace ovik {

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;

// Removes White_Space code points at both ends of UTF-8 text. Bytes that are not
// valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when the text is empty or only White_Space.
bool is_blank(std::string_view text) noexcept;

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point at the start of `bytes` (not empty) and how many bytes it takes; where
// no well-formed sequence starts there, U+FFFD for the maximal invalid subpart, as
// utf8_lossy replaces it.
std::size_t next_code_point_lossy(std::string_view bytes, char32_t* cp) noexcept;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace ovik
