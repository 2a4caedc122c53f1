/*
 * Turns the host part of a URL into its serialized form. parse_host chooses a path from the input.
 * Bracketed text is read as an IPv6 address and written back in compressed lower-case hex. When
 * special is false, the text becomes an opaque host with control and non-ASCII bytes
 * percent-encoded. Otherwise the text is percent-decoded, then mapped to ASCII: lower-cased, or
 * passed through ICU's UTS #46 processing when it holds non-ASCII bytes. It is then checked for
 * forbidden bytes and, when its last label looks numeric, reparsed as an IPv4 address. Every step
 * returns std::nullopt on failure, which fails the whole host. The ICU converter is opened once
 * and shared by all calls.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "support/text.hpp"
#include "url/encoding.hpp"

namespace ovik::url_detail {
namespace {

// Bytes rejected in every host, opaque or domain.
constexpr bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also reject the other C0 controls, "%" and DEL.
constexpr bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // address collects the eight 16-bit pieces, and piece is the next index to fill. compress is the
  // index just after the piece that "::" stands for, or -1 when there is none.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading ":" must be part of "::". Piece 0 is left zero and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece. A fifth digit is neither ".", ":" nor the end, so it
    // fails below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A "." means the digits just read begin an embedded IPv4 address. The cursor backs up to
    // reread them as decimal, and they must fit in the last two pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The IPv4 part must end the input; the loop is left without storing value.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" at the very end fails; "::" at the end is consumed at the top of the loop
      // instead.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // With "::", the pieces after compress are moved to the end. For "1::2", 1 sits at index 0, 2 at
  // index 2, compress is 2 and piece is 3, so one swap puts 2 at index 7. Without "::", exactly
  // eight pieces must have been read.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // best starts at 1, so a lone zero piece is written as "0". The strict ">" keeps the first of
  // equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The ":" written after the previous piece already makes this "::"; at index 0 both colons
      // come from here. Skipping best - 1 pieces plus the loop's ++i lands just past the run.
      out += (i == 0) ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is always written, so a zero piece
      // prints "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kLowerHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 ----

// An IPv4 number: decimal, octal with a leading "0", hexadecimal with "0x". Values
// are capped just above 2^32 since larger ones fail the same way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves in empty, and the loop then returns 0. A lone "0" stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  // Any value above 2^32 fails in parse_ipv4 anyway. Clamping at 2^33 keeps value * radix from
  // overflowing without changing any outcome.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 33);
  for (char c : in) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  std::string_view last = in;
  // A trailing dot is skipped by testing the label before it: "a.1." tests "1".
  if (const auto dot = in.rfind('.'); dot != std::string_view::npos) {
    last = in.substr(dot + 1);
    if (last.empty()) {
      const std::string_view rest = in.substr(0, dot);
      const auto prev = rest.rfind('.');
      last = prev == std::string_view::npos ? rest : rest.substr(prev + 1);
    }
  } else if (in.empty()) {
    return false;
  }
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  // An all-digit label counts even when it is too large, so "a.999" goes to parse_ipv4 and fails
  // there rather than becoming a domain. Other labels count when they parse as IPv4 numbers, such
  // as "0x1f".
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  std::string_view parts[5];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = in.find('.', start);
    const std::string_view part =
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Only five parts are stored, so a sixth fails at once. A fifth part survives only if it is
    // the empty one after a trailing dot, which is dropped next.
    if (count == 5) return std::nullopt;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts[count - 1].empty() && count > 1) --count;
  if (count > 4) return std::nullopt;
  std::uint64_t numbers[4];
  for (std::size_t i = 0; i < count; ++i) {
    const auto number = parse_ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the other parts leave, so it must be below 256^(5 - count):
  // below 2^24 for three parts, and below 2^32 for one.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  // Leading parts fill the high bytes in order: "0x7f.1" gives 127 << 24 plus 1, written as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// ---- domains ----

const UIDNA* uts46() {
  // Opened on the first call. The function-local static is initialized once even with concurrent
  // callers, and a failed open stays cached as nullptr.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional, CheckBidi, CheckJoiners; no STD3 rules. Hyphen and length
    // checks are filtered from the errors below, as ICU always makes them.
    const UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string result;
  if (ascii) {
    // ASCII needs no mapping beyond lower case.
    result.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) result[i] = ascii_lower(domain[i]);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    // Ill-formed bytes become U+FFFD before ICU sees the text.
    const std::string text = utf8_lossy(domain);
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    result.resize(text.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), result.data(),
                               static_cast<int32_t>(result.size()), &info, &status);
    // When the buffer is too small, ICU reports the needed length, and the conversion is repeated
    // with exactly that much room and fresh status and info.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.resize(static_cast<std::size_t>(length));
      info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      length = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()),
                                      result.data(), static_cast<int32_t>(result.size()), &info,
                                      &status);
    }
    // Only the errors listed in kIgnoredIdnaErrors are tolerated; any other reported error fails
    // the host.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    result.resize(static_cast<std::size_t>(length));
  }
  // An empty result fails on both paths, e.g. an empty input.
  if (result.empty()) return std::nullopt;
  // The check runs on the mapped output, so it applies to what ICU produced as well as to ASCII
  // input.
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    // "%" is allowed here. C0 controls and bytes above 0x7E are percent-encoded, so UTF-8 is kept
    // as %XX bytes.
    append_encoded(out, c, kC0Control);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size ensures both hex digits exist: "%41" becomes "A", while "%4" and "%zz" are
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // "[" must be closed by a final "]". The brackets are stripped for parsing and added again by
    // serialize_ipv6.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Non-special hosts skip decoding, IDNA and the IPv4 reading.
  if (!special) return parse_opaque_host(input);
  // Decoding comes before the mapping, so "%41" is treated as "A" and a decoded forbidden byte is
  // still caught.
  auto ascii = domain_to_ascii(input.find('%') == std::string_view::npos ? std::string(input)
                                                                         : percent_decode(input));
  if (!ascii) return std::nullopt;
  // Once the last label looks numeric, the host must be a valid IPv4 address. A failure here fails
  // the host instead of falling back to the domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace ovik::url_detail
