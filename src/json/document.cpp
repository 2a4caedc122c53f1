#include "json/document.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>

namespace ovik::json::detail {

// Receives Boost.JSON's parse events and records them as tokens.
class TokenSink {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  TokenSink(Document& doc, std::string_view body) : doc_(doc), body_(body) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return push(Tok::array_begin); }
  bool on_array_end(std::size_t, error_code&) { return push(Tok::array_end); }
  bool on_object_begin(error_code&) { return push(Tok::object_begin); }
  bool on_object_end(std::size_t, error_code&) { return push(Tok::object_end); }

  bool on_string_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_string(string_view s, std::size_t, error_code&) { return text(Tok::string, s); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_key(string_view s, std::size_t, error_code&) { return text(Tok::key, s); }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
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
  bool on_uint64(std::uint64_t, string_view, error_code&) {
    number_.clear();
    return bad_number(NumberFault::out_of_range);
  }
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
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

 private:
  bool push(Tok kind) {
    Token t(kind);
    doc_.tokens_.push_back(t);
    return true;
  }
  bool bad_number(NumberFault fault) {
    Token t(Tok::bad_number);
    t.fault = fault;
    doc_.tokens_.push_back(t);
    return true;
  }
  bool part(string_view s) {
    if (!pending_) {
      pending_ = true;
      pending_offset_ = doc_.arena_.size();
    }
    doc_.arena_.append(s.data(), s.size());
    return true;
  }
  bool text(Tok kind, string_view s) {
    Token t(kind);
    const bool in_body =
        s.data() >= body_.data() && s.data() + s.size() <= body_.data() + body_.size();
    if (!pending_ && in_body) {
      t.ptr = s.data();
      t.size = s.size();
    } else {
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
  std::string number_;
  bool pending_ = false;
  std::size_t pending_offset_ = 0;
};

Result<Document> Document::parse(std::string_view body) {
  Document doc;
  doc.tokens_.reserve(body.size() / 10 + 4);
  boost::json::parse_options opt;
  opt.max_depth = max_depth;
  boost::json::basic_parser<TokenSink> parser(opt, doc, body);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    if (ec == boost::json::error::too_deep) {
      return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
    }
    return fail("invalid JSON: " + ec.message() + " near byte " + std::to_string(used));
  }
  if (used != body.size()) {
    return fail("trailing characters at byte " + std::to_string(used));
  }
  return doc;
}

void Cursor::skip_value() {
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
    case Tok::integer:
      return "an integer";
    case Tok::boolean:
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
      return "a number";
    case Tok::object_end:
    case Tok::array_end:
      break;
  }
  return "the end of a container";
}

bool Cursor::mismatch(std::string_view expected) {
  std::string m = "expected ";
  m += expected;
  m += ", found ";
  m += describe(peek());
  return fail(std::move(m));
}

void Cursor::at_key(std::string_view key) {
  std::string seg = ".";
  seg += key;
  path_.push_back(std::move(seg));
}

void Cursor::at_index(std::size_t index) {
  path_.push_back("[" + std::to_string(index) + "]");
}

std::string Cursor::description() const {
  if (path_.empty()) return error_;
  std::string out = error_;
  out += " at $";
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) out += *it;
  return out;
}

}  // namespace ovik::json::detail
