#include "json/writer.hpp"

#include <array>
#include <charconv>

namespace ovik::json {

namespace {

// Bytes that cannot stand raw in a JSON string: the controls, '"' and '\\'.
constexpr std::array<bool, 256> make_needs_escape() {
  std::array<bool, 256> t{};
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

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!needs_escape[c]) continue;
    out.append(run, p);
    append_escape(out, c);
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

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

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  filled_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_members = filled_.back();
  filled_.pop_back();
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

void Writer::value(std::int64_t number) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, r.ptr);
}

void Writer::value(bool flag) {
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
  if (is_null()) v_ = Object{};
  auto& members = std::get<Object>(v_);
  auto it = members.find(key);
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
