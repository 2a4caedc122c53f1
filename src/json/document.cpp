/*
 * Turns a JSON body into a flat list of tokens and supplies the cursor steps and failure texts
 * that the typed readers use. Boost.JSON's strict basic_parser drives TokenSink, which appends one
 * token per scalar, key or container edge. A text that stands unchanged in the body is left there,
 * and any other text is copied into the document's arena. When Boost.JSON refuses a form that
 * JSON's grammar allows, parse rewrites the body and tokenizes the copy, so those values become
 * bad tokens instead of failing the whole read. Cursor failures set a message, readers push path
 * segments as they unwind, and description joins the segments in reverse.
 */
#include "json/document.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>

namespace ovik::json::detail {

// Receives Boost.JSON's parse events and records them as tokens.
class TokenSink {
 public:
  // These are the handler limits that basic_parser consults. The largest size_t leaves every size
  // unbounded here; depth is bounded through parse_options instead.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  // `body` is where texts may be left in place; `marked` lists, in ascending order, the
  // ordinals (among all keys and strings) of those to report as bad.
  TokenSink(Document& doc, std::string_view body, const std::vector<std::size_t>* marked)
      : doc_(doc), body_(body), marked_(marked) {
    // Reserves about one token per ten body bytes. This only saves reallocations and does not
    // change the result.
    doc_.tokens_.reserve(body.size() / 10 + 4);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // Container edges become bare tokens with no element count, so readers find the end of a
  // container by its end token.
  bool on_array_begin(error_code&) { return push(Tok::array_begin); }
  bool on_array_end(std::size_t, error_code&) { return push(Tok::array_end); }
  bool on_object_begin(error_code&) { return push(Tok::object_begin); }
  bool on_object_end(std::size_t, error_code&) { return push(Tok::object_end); }

  // Pieces that arrive before the final piece of a key or string are gathered in the arena. text
  // then closes the run.
  bool on_string_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_string(string_view s, std::size_t, error_code&) { return text(Tok::string, s); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_key(string_view s, std::size_t, error_code&) { return text(Tok::key, s); }

  // Earlier pieces of a number are kept in number_ so that the final event can see the full
  // spelling.
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The value alone cannot tell 0 from -0, so the gathered pieces plus this last piece are
  // compared with "-0".
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // JSON allows no leading zeros, so "-0" is the only spelling of minus zero.
    const bool minus_zero =
        i == 0 && (number_.empty() ? std::string_view(s.data(), s.size()) == "-0"
                                   : number_ + std::string(s.data(), s.size()) == "-0");
    number_.clear();
    if (minus_zero) return bad_number(NumberFault::minus_zero);
    Token t(Tok::integer);
    t.integer = i;
    doc_.tokens_.push_back(t);
    return true;
  }
  // Boost.JSON reports an integer above the int64 maximum that still fits uint64 this way, so the
  // value itself never matters: it is out of range.
  bool on_uint64(std::uint64_t, string_view, error_code&) {
    number_.clear();
    return bad_number(NumberFault::out_of_range);
  }
  // With no '.', 'e' or 'E' in its spelling, the number is an integer beyond both 64-bit ranges,
  // e.g. -9223372036854775809, so it is out of range. Any other spelling has a fraction or an
  // exponent.
  bool on_double(double, string_view s, error_code&) {
    number_.append(s.data(), s.size());
    const bool integral = number_.find_first_of(".eE") == std::string::npos;
    number_.clear();
    return bad_number(integral ? NumberFault::out_of_range : NumberFault::fraction_or_exponent);
  }
  bool on_bool(bool b, error_code&) {
    Token t(Tok::boolean);
    t.flag = b;
    doc_.tokens_.push_back(t);
    return true;
  }
  bool on_null(error_code&) { return push(Tok::null); }
  // Returning false stops the parser with an error, so a comment never passes.
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

 private:
  bool push(Tok kind) {
    Token t(kind);
    doc_.tokens_.push_back(t);
    return true;
  }
  // A bad number still parses as a token that carries its fault. The reader reports the fault only
  // if it reads that value, so a skipped unknown key may hold one.
  bool bad_number(NumberFault fault) {
    Token t(Tok::bad_number);
    t.fault = fault;
    doc_.tokens_.push_back(t);
    return true;
  }
  bool part(string_view s) {
    if (!pending_) {
      pending_ = true;
      // The run starts at the arena's current end, where the first piece goes.
      pending_offset_ = doc_.arena_.size();
    }
    doc_.arena_.append(s.data(), s.size());
    return true;
  }
  bool text(Tok kind, string_view s) {
    // ordinal_ counts every key and string in document order, the same order in which
    // rewrite_unrepresentable numbered them. Because marked_ is ascending, next_mark_ only moves
    // forward. For example, marked {2} turns the third text into a bad token.
    if (marked_ && next_mark_ < marked_->size() && (*marked_)[next_mark_] == ordinal_) {
      ++next_mark_;
      kind = kind == Tok::key ? Tok::bad_key : Tok::bad_string;
    }
    ++ordinal_;
    Token t(kind);
    // Only a text lying wholly inside body_ is referenced in place. An empty body_ sends every
    // text to the arena.
    const bool in_body = !body_.empty() && s.data() >= body_.data() &&
                         s.data() + s.size() <= body_.data() + body_.size();
    if (!pending_ && in_body) {
      t.ptr = s.data();
      t.size = s.size();
    } else {
      // A text that began with parts spans from the first part's offset to the end of this last
      // piece. For example, parts "ab" then a final "cd" give offset at 'a' and size 4.
      if (!pending_) pending_offset_ = doc_.arena_.size();
      doc_.arena_.append(s.data(), s.size());
      t.in_arena = true;
      t.offset = pending_offset_;
      t.size = doc_.arena_.size() - pending_offset_;
      pending_ = false;
    }
    doc_.tokens_.push_back(t);
    return true;
  }

  Document& doc_;
  std::string_view body_;
  const std::vector<std::size_t>* marked_;
  std::size_t ordinal_ = 0;
  std::size_t next_mark_ = 0;
  std::string number_;
  bool pending_ = false;
  std::size_t pending_offset_ = 0;
};

namespace {

namespace bj = boost::json;

// Parses `body` into `doc`; texts may point into `in_place` (empty: all go to the arena).
bj::error_code tokenize(Document& doc, std::string_view body, std::string_view in_place,
                        const std::vector<std::size_t>* marked, std::size_t& used) {
  // more=false tells the parser that the buffer is the whole input. used receives the number of
  // bytes consumed, which parse compares with the size.
  bj::parse_options opt;
  opt.max_depth = max_depth;
  bj::basic_parser<TokenSink> parser(opt, doc, in_place, marked);
  bj::error_code ec;
  used = parser.write_some(false, body.data(), body.size(), ec);
  return ec;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "backslash, u, four hex digits" at `at`, or -1.
long utf16_escape(std::string_view s, std::size_t at) {
  // An escape needs six bytes: the backslash, 'u' and four hex digits.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// End of a run of number characters at `at` when the whole run is one JSON number with an
// exponent; else npos.
std::size_t number_with_exponent(std::string_view s, std::size_t at, std::size_t& run_end) {
  // The run stops at the first character that cannot be part of a number.
  run_end = s.find_first_not_of("+-.eE0123456789", at);
  if (run_end == std::string_view::npos) run_end = s.size();
  const std::string_view run = s.substr(at, run_end - at);
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < run.size() && run[i] >= '0' && run[i] <= '9') ++i;
    return i - from;
  };
  // The grammar requires an optional minus and then either a lone 0 or a digit 1 to 9. In that
  // second case, digits() consumes the leading digit and the ones after it.
  if (i < run.size() && run[i] == '-') ++i;
  if (i < run.size() && run[i] == '0') {
    ++i;
  } else if (i >= run.size() || run[i] < '1' || run[i] > '9' || digits() == 0) {
    return std::string_view::npos;
  }
  if (i < run.size() && run[i] == '.') {
    ++i;
    if (digits() == 0) return std::string_view::npos;
  }
  if (i >= run.size() || (run[i] != 'e' && run[i] != 'E')) return std::string_view::npos;
  ++i;
  if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
  // The whole run must match. "-1.5e+3" returns run_end, while "1.5", "1e" and "1e5e" return npos
  // and are copied unchanged.
  if (digits() == 0 || i != run.size()) return std::string_view::npos;
  return run_end;
}

// Boost.JSON refuses two forms that JSON's grammar allows: an exponent beyond its int
// range and an escaped surrogate without its partner. The copy made here parses to the
// same tokens except for them: every number with an exponent becomes "0e0" (the same
// fault for the reader), each unpaired surrogate escape that of U+FFFD, and the ordinals of the
// keys and strings that held one are listed so that they are reported as bad.
struct Rewritten {
  std::string body;
  std::vector<std::size_t> marked;
  bool changed = false;
};

Rewritten rewrite_unrepresentable(std::string_view s) {
  Rewritten out;
  out.body.reserve(s.size());
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Keys and strings are scanned alike, and each takes one ordinal, whether or not it is marked.
    if (c == '"') {
      bool marked = false;
      out.body += s[i++];
      while (i < s.size() && s[i] != '"') {
        // A plain character, or a backslash at the very end of the input, is copied as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
          out.body += s[i++];
          continue;
        }
        const long unit = utf16_escape(s, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
          out.body.append(s.substr(i, unit < 0 ? 2 : 6));
          i += unit < 0 ? 2 : 6;
          continue;
        }
        // Only a high surrogate (D800 to DBFF) followed at once by a low one (DC00 to DFFF) forms
        // a pair. Such a pair is copied as twelve bytes.
        const long low = unit <= 0xDBFF ? utf16_escape(s, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.body.append(s.substr(i, 12));
          i += 12;
          continue;
        }
        out.body += "\\ufffd";
        i += 6;
        marked = true;
      }
      // Copies the closing quote, if the input has one.
      if (i < s.size()) out.body += s[i++];
      if (marked) out.marked.push_back(ordinal);
      out.changed |= marked;
      ++ordinal;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t run_end = 0;
      if (number_with_exponent(s, i, run_end) != std::string_view::npos) {
        // "0e0" parses to a bad_number with the fraction_or_exponent fault, the same fault as the
        // exponent it replaces.
        out.body += "0e0";
        out.changed = true;
      } else {
        out.body.append(s.substr(i, run_end - i));
      }
      i = run_end;
    } else {
      out.body += s[i++];
    }
  }
  return out;
}

bool refused_but_well_formed(const bj::error_code& ec) {
  // A high surrogate followed by no escape at all is reported as a syntax error.
  return ec == bj::error::exponent_overflow || ec == bj::error::illegal_leading_surrogate ||
         ec == bj::error::illegal_trailing_surrogate || ec == bj::error::syntax;
}

}  // namespace

Result<Document> Document::parse(std::string_view body) {
  Document doc;
  std::size_t used = 0;
  // The first pass leaves texts in the caller's body, which must therefore outlive the document.
  const bj::error_code ec = tokenize(doc, body, body, nullptr, used);
  // Only the refused kinds get a second pass. If the rewrite changed nothing, or the copy still
  // fails or stops short, the first pass's error is reported.
  if (ec && refused_but_well_formed(ec)) {
    Rewritten again = rewrite_unrepresentable(body);
    if (again.changed) {
      Document second;
      std::size_t second_used = 0;
      // An empty in_place view sends every text into the arena, because again.body is destroyed
      // when parse returns.
      if (!tokenize(second, again.body, {}, &again.marked, second_used) &&
          second_used == again.body.size()) {
        return second;
      }
    }
  }
  if (ec) {
    if (ec == bj::error::too_deep) {
      return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
    }
    // used is the byte offset where the parser stopped.
    return fail("invalid JSON: " + ec.message() + " near byte " + std::to_string(used));
  }
  // Parsing succeeded but stopped before the end, so bytes follow the single value.
  if (used != body.size()) {
    return fail("trailing characters at byte " + std::to_string(used));
  }
  return doc;
}

void Cursor::skip_value() {
  // A scalar leaves depth at zero after its one token. For {"a":[1]}, depth runs 1, 1, 2, 2, 1, 0
  // over six tokens.
  std::size_t depth = 0;
  do {
    switch (next().kind) {
      case Tok::object_begin:
      case Tok::array_begin:
        ++depth;
        break;
      case Tok::object_end:
      case Tok::array_end:
        --depth;
        break;
      default:
        break;
    }
  } while (depth != 0);
}

bool Cursor::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

std::string_view describe(const Token& t) {
  switch (t.kind) {
    case Tok::object_begin:
      return "an object";
    case Tok::array_begin:
      return "an array";
    case Tok::key:
    case Tok::string:
      return "a string";
    case Tok::bad_key:
    case Tok::bad_string:
      return "a string with an unpaired surrogate";
    case Tok::integer:
      return "an integer";
    case Tok::boolean:
      // Booleans are named by their value, so the text reads "found true" rather than "found a
      // boolean".
      return t.flag ? "true" : "false";
    case Tok::null:
      return "null";
    case Tok::bad_number:
      switch (t.fault) {
        case NumberFault::fraction_or_exponent:
          return "a number with a fraction or exponent";
        case NumberFault::out_of_range:
          return "an integer outside the signed 64-bit range";
        case NumberFault::minus_zero:
          return "minus zero";
        case NumberFault::none:
          break;
      }
      // A bad_number whose fault is none reads as "a number".
      return "a number";
    case Tok::object_end:
    case Tok::array_end:
      break;
  }
  // object_end and array_end fall through to this text.
  return "the end of a container";
}

// The token is peeked, not consumed, so for a failed boolean read the text is "expected a boolean,
// found a string".
bool Cursor::mismatch(std::string_view expected) {
  std::string m = "expected ";
  m += expected;
  m += ", found ";
  m += describe(peek());
  return fail(std::move(m));
}

// Pushes a segment such as ".name", appended after the inner segments already recorded.
void Cursor::at_key(std::string_view key) {
  std::string seg = ".";
  seg += key;
  path_.push_back(std::move(seg));
}

void Cursor::at_index(std::size_t index) {
  path_.push_back("[" + std::to_string(index) + "]");
}

// Segments were pushed innermost first while the failure unwound, so they are joined in reverse.
// The path ["[3]", ".tags"] gives "<error> at $.tags[3]".
std::string Cursor::description() const {
  if (path_.empty()) return error_;
  std::string out = error_;
  out += " at $";
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) out += *it;
  return out;
}

}  // namespace ovik::json::detail
