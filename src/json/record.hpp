#pragma once
// Typed records, declared once and read and written from that one declaration.
//
// A record is a plain struct plus a specialisation of json::Record that names it and
// lists its fields in declaration order, each with its key, member and when-absent rule:
//
//   struct Workspace { std::int64_t id = 0; std::string name; bool operator==(...) ... };
//   template <> struct ovik::json::Record<Workspace> {
//     static constexpr std::string_view name = "Workspace";
//     static constexpr auto fields = std::tuple{
//         json::required_field("id", &Workspace::id),
//         json::required_field("name", &Workspace::name)};
//   };
//
// When-absent rules:
//   required_field   absent fails; the value is read by the member's type (null fails
//                    unless the member is a std::optional)
//   optional_field   member is std::optional<X>; absent or null give none
//   defaulted_field  absent gives the default (the member type's empty value, or the
//                    one given); null fails
//
// Member types: std::int64_t, bool, std::string, std::optional<X>, std::vector<X>, and
// declared records.
//
// Reading (json::read<T>(body)) is strict: one JSON value with only JSON white space
// around it; a record from an object, or from an array of its field values in order
// (trailing defaulted fields may be left out); keys compared byte for byte after
// unescaping; unknown keys skipped whatever well-formed value they hold; a repeated
// known key fails; integers only as integer literals in the signed 64-bit range (no
// fraction, exponent or minus zero); invalid UTF-8 fails; nesting deeper than 128 fails.
// A failure yields a description naming what went wrong and where, never a partial record.
//
// Writing (json::write / to_compact / to_indented) gives every field, always, in
// declaration order; none is null.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/document.hpp"
#include "json/writer.hpp"
#include "support/result.hpp"

namespace ovik::json {

// Specialise for each record type (see above).
template <class T>
struct Record {};

template <class T>
concept DeclaredRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

enum class Absent { required, none, fallback };

struct EmptyDefault {};

template <class T, class M, Absent Rule, class D = EmptyDefault>
struct Field {
  using record_type = T;
  using member_type = M;
  static constexpr Absent rule = Rule;
  std::string_view key;
  M T::*member;
  D fallback{};
};

template <class T, class M>
constexpr auto required_field(std::string_view key, M T::*member) {
  return Field<T, M, Absent::required>{key, member};
}

template <class T, class X>
constexpr auto optional_field(std::string_view key, std::optional<X> T::*member) {
  return Field<T, std::optional<X>, Absent::none>{key, member};
}

// Default: the member type's empty value (false, 0, "", []).
template <class T, class M>
constexpr auto defaulted_field(std::string_view key, M T::*member) {
  return Field<T, M, Absent::fallback>{key, member};
}

template <class T, class M, class D>
constexpr auto defaulted_field(std::string_view key, M T::*member, D fallback) {
  return Field<T, M, Absent::fallback, D>{key, member, fallback};
}

// Reading and writing of one member type.
template <class T>
struct Codec;

template <>
struct Codec<std::int64_t> {
  static bool read(detail::Cursor& c, std::int64_t& out);
  static void write(Writer& w, std::int64_t v) { w.value(v); }
};

template <>
struct Codec<bool> {
  static bool read(detail::Cursor& c, bool& out);
  static void write(Writer& w, bool v) { w.value(v); }
};

template <>
struct Codec<std::string> {
  static bool read(detail::Cursor& c, std::string& out);
  static void write(Writer& w, const std::string& v) { w.value(std::string_view(v)); }
};

template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(detail::Cursor& c, std::optional<X>& out) {
    if (c.peek().kind == detail::Tok::null) {
      c.next();
      out.reset();
      return true;
    }
    return Codec<X>::read(c, out.emplace());
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(detail::Cursor& c, std::vector<X>& out) {
    if (c.peek().kind != detail::Tok::array_begin) return c.mismatch("an array");
    c.next();
    out.clear();
    while (c.peek().kind != detail::Tok::array_end) {
      if (!Codec<X>::read(c, out.emplace_back())) {
        c.at_index(out.size() - 1);
        return false;
      }
    }
    c.next();
    return true;
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const X& item : v) Codec<X>::write(w, item);
    w.end_array();
  }
};

namespace detail {

template <class F>
void apply_absent(typename F::record_type& out, const F& f) {
  if constexpr (F::rule == Absent::fallback) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.fallback)>, EmptyDefault>) {
      out.*(f.member) = typename F::member_type{};
    } else {
      out.*(f.member) = static_cast<typename F::member_type>(f.fallback);
    }
  } else if constexpr (F::rule == Absent::none) {
    (out.*(f.member)).reset();
  }
}

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// Fewest elements of the array form: every field up to the last one without a default.
template <class T>
constexpr std::size_t min_elements() {
  std::size_t n = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((++i, n = (std::remove_cvref_t<decltype(f)>::rule == Absent::fallback ? n : i)), ...);
      },
      Record<T>::fields);
  return n;
}

template <class T>
constexpr std::size_t key_index(std::string_view key) {
  std::size_t found = field_count<T>;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((found = (found == field_count<T> && f.key == key) ? i : found, ++i), ...);
      },
      Record<T>::fields);
  return found;
}

// Reads the field at `index` of T's declaration.
template <class T>
bool read_field_at(Cursor& c, T& out, std::size_t index) {
  bool ok = false;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((i++ == index ? (ok = Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::read(
                              c, out.*(f.member)),
                          0)
                       : 0),
         ...);
      },
      Record<T>::fields);
  return ok;
}

std::string expected_elements(std::string_view name, std::size_t min, std::size_t max);

}  // namespace detail

template <DeclaredRecord T>
struct Codec<T> {
  static constexpr std::size_t count = detail::field_count<T>;
  static_assert(count <= 64, "records hold at most 64 fields");

  static bool read(detail::Cursor& c, T& out) {
    using detail::Tok;
    const Tok kind = c.peek().kind;
    if (kind == Tok::object_begin) return read_object(c, out);
    if (kind == Tok::array_begin) return read_array(c, out);
    return c.mismatch(std::string("struct ") + std::string(Record<T>::name));
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key),
            Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(w, v.*(f.member))),
           ...);
        },
        Record<T>::fields);
    w.end_object();
  }

 private:
  static bool read_object(detail::Cursor& c, T& out) {
    using detail::Tok;
    c.next();
    std::uint64_t seen = 0;
    while (c.peek().kind != Tok::object_end) {
      const detail::Token& key_token = c.next();
      const std::string_view key = c.text(key_token);
      // A key with an unpaired surrogate is none of the record's keys.
      const std::size_t index = key_token.kind == Tok::key ? detail::key_index<T>(key) : count;
      if (index == count) {
        c.skip_value();
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return c.fail("duplicate field `" + std::string(key) + "`");
      seen |= bit;
      if (!detail::read_field_at(c, out, index)) {
        c.at_key(key);
        return false;
      }
    }
    c.next();
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok || (seen & (std::uint64_t{1} << i++))) return;
                if constexpr (std::remove_cvref_t<decltype(f)>::rule == Absent::required) {
                  ok = c.fail("missing field `" + std::string(f.key) + "`");
                } else {
                  detail::apply_absent(out, f);
                }
              }(),
              ...);
        },
        Record<T>::fields);
    return ok;
  }

  static bool read_array(detail::Cursor& c, T& out) {
    using detail::Tok;
    constexpr std::size_t min = detail::min_elements<T>();
    c.next();
    bool ok = true;
    std::size_t given = 0;
    bool ended = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok) return;
                if (!ended && c.peek().kind == Tok::array_end) ended = true;
                if (ended) {
                  if (given < min) {
                    ok = c.fail("invalid length " + std::to_string(given) + ", expected " +
                                detail::expected_elements(Record<T>::name, min, count));
                  } else {
                    detail::apply_absent(out, f);
                  }
                  return;
                }
                if (!Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::read(
                        c, out.*(f.member))) {
                  c.at_index(given);
                  ok = false;
                  return;
                }
                ++given;
              }(),
              ...);
        },
        Record<T>::fields);
    if (!ok) return false;
    if (c.peek().kind != Tok::array_end) {
      return c.fail("invalid length, more than " + std::to_string(count) + " elements, expected " +
                    detail::expected_elements(Record<T>::name, min, count));
    }
    c.next();
    return true;
  }
};

// Reads one value of type T (usually a declared record) from a whole body.
template <class T>
Result<T> read(std::string_view body) {
  auto doc = detail::Document::parse(body);
  if (!doc) return fail(std::move(doc).error());
  detail::Cursor c(*doc);
  T out{};
  if (!Codec<T>::read(c, out)) return fail(c.description());
  return out;
}

// Appends the JSON text of `value`.
template <class T>
void write(std::string& out, const T& value, Style style = Style::compact) {
  Writer w(out, style);
  Codec<T>::write(w, value);
}

template <class T>
std::string to_compact(const T& value) {
  std::string out;
  write(out, value, Style::compact);
  return out;
}

template <class T>
std::string to_indented(const T& value) {
  std::string out;
  write(out, value, Style::indented);
  return out;
}

}  // namespace ovik::json
