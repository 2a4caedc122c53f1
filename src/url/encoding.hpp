#pragma once
// Percent-encoding sets and helpers shared by the URL parser, the host parser and
// the form-urlencoded code. Internal to the url module.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovik::url_detail {

// Each byte's membership in the percent-encode sets, one bit per set. Every set
// includes the C0 controls and all bytes above 0x7E, so UTF-8 sequences are always
// encoded byte by byte.
enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

constexpr bool any_of(unsigned char b, std::string_view chars) {
  for (char c : chars) {
    if (static_cast<unsigned char>(c) == b) return true;
  }
  return false;
}

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    const auto b = static_cast<unsigned char>(i);
    const bool c0 = b < 0x20 || b > 0x7E;
    const bool fragment = c0 || any_of(b, " \"<>`");
    const bool query = c0 || any_of(b, " \"#<>");
    const bool special_query = query || b == '\'';
    const bool path = query || any_of(b, "?^`{}");
    const bool userinfo = path || any_of(b, "/:;=@[\\]|");
    t[i] = static_cast<std::uint8_t>((c0 ? kC0Control : 0) | (fragment ? kFragment : 0) |
                                     (query ? kQuery : 0) | (special_query ? kSpecialQuery : 0) |
                                     (path ? kPath : 0) | (userinfo ? kUserinfo : 0));
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline void append_percent_encoded(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kUpperHex[b >> 4]);
  out.push_back(kUpperHex[b & 0xF]);
}

inline void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (kEncodeTable[b] & set) {
    append_percent_encoded(out, b);
  } else {
    out.push_back(c);
  }
}

inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) append_encoded(out, c, set);
}

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" followed by two hex digits becomes that byte; everything else stays.
std::string percent_decode(std::string_view text);

constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace ovik::url_detail
