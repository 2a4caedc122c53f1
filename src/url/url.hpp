#pragma once
// WHATWG URLs and application/x-www-form-urlencoded.
//
// Input is UTF-8; byte sequences that are not well-formed UTF-8 are read as U+FFFD.
// A failed parse is a value, never an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace ovik {

// Name-value pairs of a query, in order, names and values as UTF-8 text.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // The serialisation, "href".
  std::string href() const;

  // The scheme in lower case, without ":" ("https").
  const std::string& scheme() const noexcept { return scheme_; }
  // Getters with the URL API's names and results.
  std::string protocol() const;  // "https:"
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  std::string host() const;                                       // hostname and ":port" if any
  const std::string& hostname() const noexcept { return host_; }  // "" when there is none
  std::string port() const;                                       // "" when none or the default
  std::string pathname() const;
  std::string search() const;  // "?query", "" for a null or empty query
  std::string hash() const;    // "#fragment", "" for a null or empty fragment
  std::string origin() const;  // "null" for an opaque origin

  // Raw parts for callers that need to tell null from empty.
  bool has_host() const noexcept { return has_host_; }
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  bool is_special() const noexcept;
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // Appends pairs, form-urlencoded, to the query: after "&" when there already is a
  // non-empty query, else as the whole query. No pairs leaves the URL unchanged.
  void append_query_pairs(const QueryPairs& pairs);

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host; meaningful only when has_host_
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  // A non-opaque path is kept serialised: each segment preceded by "/".
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses input as a URL, relative to base when one is given.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);
// Parses base first; a base that does not parse fails the whole parse.
Result<Url> parse_url(std::string_view input, std::string_view base);

// The application/x-www-form-urlencoded serializer: ASCII alphanumerics and "*-._"
// unchanged, space as "+", every other byte as "%XX"; "=" within, "&" between pairs.
std::string form_urlencoded_serialize(const QueryPairs& pairs);
// The application/x-www-form-urlencoded parser: split at "&", empty pieces skipped,
// split at the first "=", "+" as space, percent-decoded, read as UTF-8 lossily.
QueryPairs form_urlencoded_parse(std::string_view query);

}  // namespace ovik
