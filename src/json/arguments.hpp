#pragma once
// The argument object of one page command, read value by value by key.
//
//   auto args = json::Arguments::parse(R"({"workspaceId":12})");
//   if (!args.contains("workspaceId")) ...              // absent: the caller's own reason
//   Result<std::int64_t> id = args->get<std::int64_t>("workspaceId");
//   Result<std::optional<std::string>> lang = args->get_optional<std::string>("lang");
//
// Values are read by the record reader's type rules (std::int64_t, bool, std::string,
// std::vector<std::string>, ...). A failure's text is the type mismatch alone, for
// example "expected a boolean, found a string", ready to follow the caller's prefix.
// Keys compare byte for byte after unescaping; of a repeated key the last one counts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/document.hpp"
#include "json/record.hpp"
#include "support/result.hpp"

namespace ovik::json {

class Arguments {
 public:
  // The text must hold one JSON object. The text itself need not outlive the result.
  static Result<Arguments> parse(std::string_view object_text);

  // The key is present, whatever its value (null included).
  bool contains(std::string_view key) const { return find(key) != npos; }
  // The key is present with the value null.
  bool is_null(std::string_view key) const;

  // The value under `key` read as T; absent fails with "missing key <key>", null and
  // any other type fail with the mismatch.
  template <class T>
  Result<T> get(std::string_view key) const {
    const std::size_t at = find(key);
    if (at == npos) return fail("missing key " + std::string(key));
    detail::Cursor c(state_->doc, at);
    T out{};
    if (!Codec<T>::read(c, out)) return fail(c.description());
    return out;
  }

  // Absent or null give none; any other value is read as T.
  template <class T>
  Result<std::optional<T>> get_optional(std::string_view key) const {
    if (!contains(key) || is_null(key)) return std::optional<T>();
    auto v = get<T>(key);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t find(std::string_view key) const;

  struct State {
    std::string body;
    detail::Document doc;  // points into `body`
    // Token indices of each member's key, in the order of the object.
    std::vector<std::size_t> keys;
  };
  // Shared and never moved, so the document's views into the body stay valid.
  std::shared_ptr<const State> state_;
};

}  // namespace ovik::json
