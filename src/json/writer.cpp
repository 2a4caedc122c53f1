/*
 * Appends JSON text to a string owned by the caller. Writer keeps a stack with one flag per open
 * container, set once the container has a member, and a flag that lets the value after a key skip
 * its separator. Objects therefore need key followed by exactly one value. Indented style puts
 * each member on its own line, two spaces per level. append_string escapes texts, and write_value
 * walks a Value tree through the same Writer calls.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace ovik::json {

namespace {

// Bytes that cannot stand raw in a JSON string: the controls, '"' and '\\'.
constexpr std::array<bool, 256> make_needs_escape() {
  std::array<bool, 256> t{};
  // Covers the control bytes 0x00 to 0x1F. Bytes from 0x7F upward are left raw.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> needs_escape = make_needs_escape();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char seq[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(seq, 6);
    }
  }
}

// True when any of the eight bytes is below 0x20, '"' or '\\' (word-at-a-time test).
inline bool any_special(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // Subtracting 0x20 from each byte sets the high bit of bytes below 0x20. Masking with ~x drops
  // bytes that already had it set. A false hit costs only a slower scan, since the byte loop below
  // decides.
  const std::uint64_t below_space = (x - ones * 0x20) & ~x;
  // XOR turns matching bytes into zero, and the same subtract-and-mask test then finds the zero
  // bytes.
  const std::uint64_t q = x ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = x ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return ((below_space | quote | backslash) & highs) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* p = run;
  const char* const end = text.data() + text.size();
  while (p != end) {
    // Skip clean stretches eight bytes at a time, then find the hit byte by byte.
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads eight bytes at any alignment.
      std::memcpy(&word, p, 8);
      if (any_special(word)) break;
      p += 8;
    }
    while (p != end && !needs_escape[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    // Copies the clean stretch before the hit, then its escape, and restarts the stretch after it.
    // For example, a"b gives a, \", b.
    out.append(run, p);
    append_escape(out, static_cast<unsigned char>(*p));
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

// Top-level values take no separator. The first member of a container takes no comma but, when
// indented, still takes a newline and indentation: two spaces per open level.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  if (style_ == Style::indented) {
    out_.push_back('\n');
    out_.append(2 * filled_.size(), ' ');
  }
}

// A container that is itself a member goes through before_value first, so it gets its comma and
// indentation.
void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  filled_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_members = filled_.back();
  filled_.pop_back();
  // An empty container closes right after its bracket, so it stays "{}" or "[]" even when
  // indented.
  if (style_ == Style::indented && had_members) {
    out_.push_back('\n');
    out_.append(2 * filled_.size(), ' ');
  }
  out_.push_back(bracket);
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  if (style_ == Style::indented) out_.push_back(' ');
  after_key_ = true;
}

void Writer::integer(std::int64_t number) {
  before_value();
  // The longest int64, "-9223372036854775808", takes 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
}

void Writer::value(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value& Value::operator[](std::string_view key) {
  // A null Value becomes an object on first use. On any other kind, std::get throws
  // std::bad_variant_access.
  if (is_null()) v_ = Object{};
  auto& members = std::get<Object>(v_);
  auto it = members.find(key);
  // An existing key returns its member. A new key gets a null Value.
  if (it == members.end()) it = members.emplace(std::string(key), Value()).first;
  return it->second;
}

void write_value(Writer& w, const Value& value) {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.value(b); }
    void operator()(std::int64_t n) const { w.value(n); }
    void operator()(const std::string& s) const { w.value(std::string_view(s)); }
    void operator()(const Value::Array& items) const {
      w.begin_array();
      for (const Value& v : items) write_value(w, v);
      w.end_array();
    }
    void operator()(const Value::Object& members) const {
      w.begin_object();
      // Members are written in the Object's own iteration order.
      for (const auto& [k, v] : members) {
        w.key(k);
        write_value(w, v);
      }
      w.end_object();
    }
  };
  std::visit(Visit{w}, value.variant());
}

}  // namespace ovik::json
