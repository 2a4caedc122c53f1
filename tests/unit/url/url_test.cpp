// The URL module's own interface: what the web-platform-tests data does not reach
// (byte input, the form-urlencoded pair lists, appending pairs, very long input)
// and the ways the program's callers use it.

#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace ovik {
namespace {

struct SchemeCase {
  const char* input;
  const char* scheme;  // nullptr: the parse fails
};

// Server addresses as users type them; the caller only reads the scheme.
TEST(UrlParse, ServerAddressesReadTheirSchemeOrFail) {
  const SchemeCase cases[] = {
      {"https://ovik.example", "https"},
      {"HTTP://Ovik.Example:80", "http"},
      {"http://ovik.example/sub?x#y", "http"},
      {"ftp://ovik.example", "ftp"},
      {"ovik.example:8080", "ovik.example"},  // the host name reads as a scheme
      {"127.0.0.1:8080", nullptr},            // a scheme cannot begin with a digit
      {"ovik.example", nullptr},
      {"", nullptr},
      {"http://", nullptr},
      {"https:", nullptr},
      {"http://ovik.example:65536", nullptr},
      {"http://ovik example", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    if (c.scheme == nullptr) {
      EXPECT_FALSE(url) << c.input;
      if (!url) {
        EXPECT_FALSE(url.error().empty()) << c.input;
      }
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->scheme(), c.scheme) << c.input;
    }
  }
}

TEST(UrlParse, SerialisesSchemeAndHostInLowerCaseWithoutDefaultPort) {
  // 443 is the default port of https, so it is dropped from href and port_number is empty. Path
  // and query keep their case.
  const auto url = parse_url("HTTPS://Ovik.EXAMPLE:443/API/v1?Q=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://ovik.example/API/v1?Q=1");
  EXPECT_EQ(url->origin(), "https://ovik.example");
  EXPECT_EQ(url->port_number(), std::nullopt);

  const auto other_port = parse_url("http://127.0.0.1:8080");
  ASSERT_TRUE(other_port);
  // An empty path becomes "/" in the serialisation.
  EXPECT_EQ(other_port->href(), "http://127.0.0.1:8080/");
  EXPECT_EQ(other_port->port_number(), 8080);
}

struct TargetCase {
  const char* target;
  const char* path;   // nullptr: the parse fails
  const char* query;  // nullptr: no query
};

// Request targets of the loopback callback, read after "http://127.0.0.1".
TEST(UrlParse, CallbackTargetsAfterLoopbackOrigin) {
  // Each target is appended to an origin without a port, so a leading colon starts a port. ":abc"
  // is not a number and 99999 is above 65535, so both fail. A "?" with nothing after it keeps an
  // empty query, distinct from no query. Percent-encoded dots count as a dot segment, so
  // "/%2e%2E/callback" pops back to "/callback".
  const TargetCase cases[] = {
      {"/callback?code=a&state=b", "/callback", "code=a&state=b"},
      {"/callback", "/callback", nullptr},
      {"/callback/", "/callback/", nullptr},
      {"/x/../callback?", "/callback", ""},
      {"/%2e%2E/callback", "/callback", nullptr},
      {"/Callback", "/Callback", nullptr},
      {"//evil.example/callback", "//evil.example/callback", nullptr},  // no second authority
      {"?code=a", "/", "code=a"},
      {"", "/", nullptr},
      {":abc/callback", nullptr, nullptr},
      {":99999/callback", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(std::string("http://127.0.0.1") + c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(url) << c.target;
      continue;
    }
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(url->pathname(), c.path) << c.target;
    if (c.query == nullptr) {
      EXPECT_FALSE(url->query().has_value()) << c.target;
    } else {
      ASSERT_TRUE(url->query().has_value()) << c.target;
      EXPECT_EQ(*url->query(), c.query) << c.target;
    }
  }
}

TEST(UrlParse, InvalidUtf8IsReadAsReplacementCharacters) {
  // Each maximal invalid subpart becomes U+FFFD and is then percent-encoded as %EF%BF%BD. This
  // covers the lone \xFF in the path, \xC3 before "(", and the truncated \xE2\x82 as a single
  // replacement.
  const auto url = parse_url(
      "http://h.example/a\xFF"
      "b?\xC3(#\xE2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/a%EF%BF%BDb");
  EXPECT_EQ(url->search(), "?%EF%BF%BD(");
  EXPECT_EQ(url->hash(), "#%EF%BF%BD");
  // U+FFFD is no valid domain code point, whether raw or percent-encoded.
  EXPECT_FALSE(parse_url("http://h\xFF.example/"));
  EXPECT_FALSE(parse_url("http://h%FF.example/"));
}

TEST(UrlParse, BaseGivenAsTextMustParse) {
  // A text base is parsed first and must succeed. "../c?d" against /a/b/e drops e, climbs out of b
  // and lands at /a/c?d.
  const auto joined = parse_url("../c?d", std::string_view("https://h.example/a/b/e"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->href(), "https://h.example/a/c?d");
  EXPECT_FALSE(parse_url("c", std::string_view("not a base")));

  const auto base = parse_url("file:///C:/dir/file");
  ASSERT_TRUE(base);
  const auto up = parse_url("../../../x", &*base);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->href(), "file:///C:/x");  // the drive letter is never popped
}

// Long and adversarial input must finish and give the right answer.
TEST(UrlParse, LongInputs) {
  std::string dots = "file:///";
  for (int i = 0; i < 100000; ++i) dots += "a/../";
  for (int i = 0; i < 100000; ++i) dots += "../";
  const auto file = parse_url(dots + "end");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->href(), "file:///end");

  // Leading zeros do not count against a number. 5000 zeros then 7f read as hex 127, and a port of
  // 5000 zeros then 8 is port 8. A decimal host or port with that many significant digits fails.
  const auto hex = parse_url("http://0x" + std::string(5000, '0') + "7f.1/");
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->hostname(), "127.0.0.1");
  EXPECT_FALSE(parse_url("http://1" + std::string(5000, '0') + "/"));
  EXPECT_FALSE(parse_url("http://h:" + std::string(5000, '9') + "/"));
  EXPECT_TRUE(parse_url("http://h:" + std::string(5000, '0') + "8/"));

  // Only the last @ ends the user info. The 9999 before it are percent-encoded as %40, three bytes
  // each.
  const auto ats = parse_url("http://" + std::string(10000, '@') + "h/");
  ASSERT_TRUE(ats);
  EXPECT_EQ(ats->hostname(), "h");
  EXPECT_EQ(ats->username().size(), 9999u * 3);

  // Nested blob: prefixes give an opaque origin, serialised as "null".
  std::string blobs;
  for (int i = 0; i < 20000; ++i) blobs += "blob:";
  const auto nested = parse_url(blobs + "https://h.example/");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->origin(), "null");
}

struct PairsCase {
  QueryPairs pairs;
  const char* encoded;
};

TEST(FormUrlencoded, SerializerKeepsOnlyTheUnreservedSet) {
  // Only ASCII letters, digits and *-._ stay as they are, and a space becomes +. Every other byte,
  // ~ included, becomes %XX in upper-case hex.
  const PairsCase cases[] = {
      {{}, ""},
      {{{"a", "b"}}, "a=b"},
      {{{"", ""}}, "="},
      {{{"redirect_uri", "http://127.0.0.1:4711/callback"}},
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"},
      {{{"keep", "AZaz09*-._"}, {"space", "a b"}}, "keep=AZaz09*-._&space=a+b"},
      {{{"=&+%", "~!'()"}}, "%3D%26%2B%25=%7E%21%27%28%29"},
      {{{"\xC3\xBC", "\x01\x7F"}}, "%C3%BC=%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_serialize(c.pairs), c.encoded);
}

TEST(FormUrlencoded, ParserSplitsDecodesAndReplacesInvalidUtf8) {
  // Empty pieces between & are skipped, and only the first = splits a pair. + means space and
  // malformed escapes stay literal. Invalid UTF-8 after decoding becomes U+FFFD, and repeated
  // names keep their order.
  const PairsCase cases[] = {
      {{}, ""},
      {{}, "&&"},
      {{{"a", "b"}, {"c", ""}}, "a=b&&c"},
      {{{"a", "b=c"}}, "a=b=c"},
      {{{"", "x"}}, "=x"},
      {{{"a b", "  "}}, "a+b=+%20"},
      {{{"%zz", "%4"}}, "%zz=%4"},
      {{{"\xEF\xBF\xBD", "\xC3\xBC"}}, "%FF=%C3%BC"},
      {{{"state", "1"}, {"state", "2"}}, "state=1&state=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_parse(c.encoded), c.pairs) << c.encoded;
}

struct AppendCase {
  const char* url;
  const char* href;
};

TEST(FormUrlencoded, AppendingPairsToAQuery) {
  const QueryPairs pairs = {{"response_type", "code"},
                            {"redirect_uri", "http://127.0.0.1:4711/callback"},
                            {"scope", "desktop"}};
  const char* tail =
      "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&scope=desktop";
  // An existing query is kept and joined with &, an empty "?" adds no separator, and a fragment
  // stays after the new query. Only the substring and the last pair are checked.
  const AppendCase cases[] = {
      {"https://h.example/oauth/authorize", ""},
      {"https://h.example/oauth/authorize?", ""},
      {"https://h.example/base?x=1/oauth/authorize", "x=1/oauth/authorize&"},
      {"https://h.example/oauth/authorize#frag", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    url->append_query_pairs(pairs);
    const std::string href = url->href();
    const std::string expected_query = std::string("?") + c.href + tail;
    EXPECT_NE(href.find(expected_query), std::string::npos) << href;
    EXPECT_EQ(form_urlencoded_parse(*url->query()).back(),
              (std::pair<std::string, std::string>{"scope", "desktop"}));
  }
  auto with_fragment = parse_url("https://h.example/a#frag");
  ASSERT_TRUE(with_fragment);
  with_fragment->append_query_pairs({{"k", "v"}});
  EXPECT_EQ(with_fragment->href(), "https://h.example/a?k=v#frag");

  auto untouched = parse_url("https://h.example/a?q");
  ASSERT_TRUE(untouched);
  // An empty pair list leaves a query without = untouched.
  untouched->append_query_pairs({});
  EXPECT_EQ(untouched->href(), "https://h.example/a?q");
}

}  // namespace
}  // namespace ovik
