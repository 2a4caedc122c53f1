/*
 * Decodes UTF-8 by hand to test White_Space, to validate, and to replace ill-formed bytes.
 * valid_sequence_length is the one decoder, and every public function builds on it.
 * maximal_subpart_length decides how many bad bytes one U+FFFD covers, and
 * valid_sequence_length_back runs the decoder from the end for right-hand trimming. Invalid input
 * never causes an out-of-range read here, but it stops trimming at the first bad sequence found
 * from either end.
 */
#include "support/text.hpp"

#include <cstdint>

namespace ovik {

bool is_unicode_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are eleven consecutive White_Space code points, tested as a range.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the well-formed sequence at the start of s, or 0 when there is none.
// The ranges are those of the Unicode Standard's table of well-formed byte sequences.
std::size_t valid_sequence_length(std::string_view s, char32_t* out) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t need;
  // lo and hi bound only the second byte. E0 and F0 raise the floor to rule out overlong forms, ED
  // lowers the ceiling to exclude surrogates, and F4 lowers it to stay at or below U+10FFFF. C0,
  // C1 and F5 to FF never start a sequence.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of the text counts as ill-formed.
    if (i >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < lo || b > hi) return 0;
    // Continuation bytes after the second always take the full 80..BF range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  *out = cp;
  return need + 1;
}

// Length of the maximal subpart of an ill-formed sequence at the start of s (at least 1).
std::size_t maximal_subpart_length(std::string_view s) noexcept {
  // s must not be empty, because the first byte is read unchecked.
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The count covers the bytes that still fit the pattern. For E2 82 41 it is 2, so those two
  // bytes become a single U+FFFD and 41 is read next.
  std::size_t i = 1;
  for (; i <= need && i < s.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

// Decodes the code point that ends at s.size(), if the bytes there form one.
std::size_t valid_sequence_length_back(std::string_view s, char32_t* out) noexcept {
  // Steps back over continuation bytes to a lead byte, then decodes forward from it. The result
  // counts only if the sequence ends exactly at the end: for a trailing C3 A9, len 2 finds C3, and
  // the forward decode also gives 2.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<std::uint8_t>(s[s.size() - len]);
    if ((b & 0xC0) != 0x80) {
      char32_t cp;
      if (valid_sequence_length(s.substr(s.size() - len), &cp) == len) {
        *out = cp;
        return len;
      }
      // A lead byte whose sequence is ill-formed or of another length ends the search.
      return 0;
    }
  }
  // Four continuation bytes in a row at the end never form a code point.
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  char32_t cp;
  while (!text.empty()) {
    // Trimming stops at the first ill-formed sequence, so White_Space beyond it on that side is
    // kept.
    const std::size_t n = valid_sequence_length(text, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = valid_sequence_length_back(text, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool is_blank(std::string_view text) noexcept {
  return trim_white_space(text).empty();
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  char32_t cp;
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence_length(bytes, &cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// bytes must not be empty, because maximal_subpart_length reads its first byte without checking.
std::size_t next_code_point_lossy(std::string_view bytes, char32_t* cp) noexcept {
  if (const std::size_t n = valid_sequence_length(bytes, cp); n != 0) return n;
  *cp = 0xFFFD;
  return maximal_subpart_length(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  while (!bytes.empty()) {
    std::size_t n = valid_sequence_length(bytes, &cp);
    if (n != 0) {
      // Well-formed sequences are copied as their original bytes rather than re-encoded.
      out.append(bytes.substr(0, n));
    } else {
      n = maximal_subpart_length(bytes);
      // The UTF-8 bytes of U+FFFD.
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The byte count follows from the size of cp: U+00E9 is below 0x800, giving C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace ovik
