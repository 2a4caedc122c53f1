#pragma once
// Internal to the record reader: the body's tokens as Boost.JSON's strict parser reports
// them, and a cursor that the typed readers walk. Nothing outside src/json needs this.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace ovik::json::detail {

// Objects and arrays nested deeper than this fail the read instead of growing the stack.
inline constexpr std::size_t max_depth = 128;

enum class Tok : std::uint8_t {
  object_begin,
  object_end,
  array_begin,
  array_end,
  key,
  string,
  // A key or a string that held an escaped UTF-16 surrogate without its partner: well-formed
  // JSON, skipped under an unknown key, never a text nor a record's key.
  bad_key,
  bad_string,
  integer,
  bad_number,
  boolean,
  null,
};

// Why a number cannot be a signed 64-bit integer.
enum class NumberFault : std::uint8_t { none, fraction_or_exponent, out_of_range, minus_zero };

struct Token {
  explicit Token(Tok k) : kind(k), ptr(nullptr) {}

  Tok kind;
  NumberFault fault = NumberFault::none;
  bool in_arena = false;  // text lives in Document::arena at `offset`, else at `ptr`
  std::size_t size = 0;   // text length
  union {
    const char* ptr;
    std::size_t offset;
    std::int64_t integer;
    bool flag;
  };
};

class Document {
 public:
  // Exactly one JSON value with only JSON white space around it (RFC 8259, no extensions,
  // UTF-8 checked). The body must outlive the document.
  static Result<Document> parse(std::string_view body);

  std::string_view text(const Token& t) const {
    return t.in_arena ? std::string_view(arena_.data() + t.offset, t.size)
                      : std::string_view(t.ptr, t.size);
  }
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  friend class TokenSink;
  std::vector<Token> tokens_;
  std::string arena_;  // decoded texts that do not stand in the body as they are
};

// Walks the tokens of one document. A failed read leaves its description in `error`
// and the path to the failing value, innermost first, in `path`.
class Cursor {
 public:
  explicit Cursor(const Document& doc, std::size_t at = 0) : doc_(doc), at_(at) {}

  const Token& peek() const { return doc_.tokens()[at_]; }
  const Token& next() { return doc_.tokens()[at_++]; }
  std::string_view text(const Token& t) const { return doc_.text(t); }
  std::size_t position() const { return at_; }

  // Skips one whole value, however deeply it nests.
  void skip_value();

  // Sets the description and returns false, so readers can `return c.fail(...)`.
  bool fail(std::string message);
  // Type mismatch at the next token: "expected <what>, found <the token>".
  bool mismatch(std::string_view expected);
  void at_key(std::string_view key);
  void at_index(std::size_t index);

  // "<description> at $.a.b[3]".
  std::string description() const;

 private:
  const Document& doc_;
  std::size_t at_;
  std::string error_;
  std::vector<std::string> path_;
};

// How a token reads in a mismatch description ("null", "a string", ...).
std::string_view describe(const Token& t);

}  // namespace ovik::json::detail
