#pragma once
// JSON output. One string escaper serves every form the program writes:
//   - compact: no white space between tokens (service request bodies, page answers);
//   - indented: two spaces per level, ": " after keys, no final line feed (config.json).
// Strings escape only '"', '\\' and the controls below U+0020 (\b \t \n \f \r, else
// \u00xx in lower-case hex); DEL and non-ASCII go out as their UTF-8 bytes.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object(); w.key("id"); w.value(std::int64_t{7}); w.end_object();
//
// `Value` is an untyped JSON value whose objects keep their keys in ascending byte
// order whatever the insertion order (request bodies):
//
//   json::Value body = json::Value::Object{{"mode", "timer"}, {"project_id", 12}};
//   std::string text = json::to_compact(body);   // {"mode":"timer","project_id":12}
//
// Declared records (record.hpp) and `Value` are written with json::write / to_compact /
// to_indented.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovik::json {

enum class Style { compact, indented };

// Appends `text` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the member's key; the member's value follows.
  void key(std::string_view name);

  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) void value(I number) {
    integer(number);
  }
  template <class B>
  requires std::same_as<B, bool>
  void value(B flag) { boolean(flag); }
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void null();

  std::string& out() { return out_; }
  Style style() const { return style_; }

 private:
  void integer(std::int64_t number);
  void boolean(bool flag);
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it holds a member yet.
  std::vector<unsigned char> filled_;
  bool after_key_ = false;
};

// Untyped JSON value for bodies built on the fly.
class Value {
 public:
  using Array = std::vector<Value>;
  // std::less<> on std::string compares as unsigned bytes: ascending byte order.
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  // Out of line: GCC 12 warns falsely (maybe-uninitialized) where these inline.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Value(std::nullptr_t) {}
  template <class B>
  requires std::same_as<B, bool> Value(B flag) : v_(flag) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I number)
      : v_(static_cast<std::int64_t>(number)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(Array items) : v_(std::move(items)) {}
  Value(Object members) : v_(std::move(members)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const auto& variant() const { return v_; }

  // Members of an object value; turns a null value into an empty object first.
  Value& operator[](std::string_view key);

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, Array, Object> v_;
};

void write_value(Writer& w, const Value& value);

}  // namespace ovik::json
