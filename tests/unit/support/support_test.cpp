#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace ovik {
namespace {

TEST(Result, HoldsValueOrMessage) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = fail("Sperrfehler");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Sperrfehler");
  EXPECT_EQ(bad.value_or(3), 3);

  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = fail("x");
  EXPECT_EQ(failed.error(), "x");

  // A string value is not mistaken for a failure.
  Result<std::string> text = std::string("fine");
  EXPECT_TRUE(text);
}

TEST(WhiteSpace, TrimsTheWholePropertyAtBothEnds) {
  // Each of the 25 White_Space code points, trimmed from both ends.
  const char32_t all[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : all) {
    std::string ws;
    append_utf8(ws, cp);
    EXPECT_EQ(trim_white_space(ws + "a b" + ws), "a b") << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(is_blank(ws + ws));
  }
  // Not White_Space: zero width space, BOM, next to the ranges.
  for (char32_t cp : {0x200Bu, 0xFEFFu, 0x1FFFu, 0x180Eu, 0x08u}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(trim_white_space(s), s) << std::hex << static_cast<unsigned>(cp);
    EXPECT_FALSE(is_blank(s));
  }
  EXPECT_TRUE(is_blank(""));
  // Invalid bytes are kept, never trimmed into.
  EXPECT_EQ(trim_white_space(" \xC2 "), "\xC2");
  EXPECT_EQ(trim_white_space("\xA0 x"), "\xA0 x");
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // Surrogates and overlongs: each byte is its own subpart.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Unicode's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(OsError, MessageThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace ovik
