/*
 * Reads the scalar member types and builds the length text for the array form of records. Each
 * reader checks the next token's kind. On a mismatch it reports without consuming, and on success
 * it consumes exactly one token.
 */
#include "json/record.hpp"

namespace ovik::json {

using detail::Tok;

bool Codec<std::int64_t>::read(detail::Cursor& c, std::int64_t& out) {
  if (c.peek().kind != Tok::integer) return c.mismatch("a signed 64-bit integer");
  out = c.next().integer;
  return true;
}

bool Codec<bool>::read(detail::Cursor& c, bool& out) {
  if (c.peek().kind != Tok::boolean) return c.mismatch("a boolean");
  out = c.next().flag;
  return true;
}

bool Codec<std::string>::read(detail::Cursor& c, std::string& out) {
  // bad_string tokens fall to the mismatch here, so a string with an unpaired surrogate is never
  // read as text.
  if (c.peek().kind != Tok::string) return c.mismatch("a string");
  out.assign(c.text(c.next()));
  return true;
}

std::string detail::expected_elements(std::string_view name, std::size_t min, std::size_t max) {
  std::string out = "struct ";
  out += name;
  out += " with ";
  out += std::to_string(min);
  if (max != min) {
    out += " to ";
    out += std::to_string(max);
  }
  out += " elements";
  return out;
}

}  // namespace ovik::json
