// A written record reads back equal, for generated records with awkward texts and
// extreme integers.

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/model/records.hpp"

namespace ovik {
namespace {

// Produces random records from one seeded engine. Every draw goes through pick(), so a given seed
// always yields the same sequence of records.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Joins 0 to 6 pieces. The pieces cover JSON punctuation, quotes and backslashes, multibyte
  // UTF-8 (2, 3 and 4 bytes, including U+2028, U+2029 and a byte order mark), DEL, "null", and a
  // 300-byte run.
  std::string text() {
    static const std::vector<std::string> pieces = [] {
      std::vector<std::string> p = {"\"",
                                    "\\",
                                    "\\u0000",
                                    "\x7F",
                                    "/",
                                    "\xC3\xA9",
                                    "\xE2\x80\xA8",
                                    "\xE2\x80\xA9",
                                    "\xF0\x9F\x98\x80",
                                    "\xEF\xBB\xBF",
                                    "plain",
                                    " ",
                                    "\\\"",
                                    "}",
                                    "]",
                                    ",",
                                    ":",
                                    "null",
                                    std::string(300, 'x')};
      // Adds every control byte from 0x00 to 0x1F as a one-byte piece, so the writer must escape
      // each of them.
      for (int c = 0; c < 0x20; ++c) p.emplace_back(1, static_cast<char>(c));
      return p;
    }();
    std::string out;
    const int n = pick(0, 6);
    for (int i = 0; i < n; ++i) out += pieces[pick(0, static_cast<int>(pieces.size()) - 1)];
    return out;
  }

  std::int64_t integer() {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    // Six of the seven outcomes are fixed edges: both int64 limits, their neighbours, 0 and -1.
    // Only case 6 draws a random 64-bit value.
    switch (pick(0, 6)) {
      case 0:
        return lo;
      case 1:
        return hi;
      case 2:
        return 0;
      case 3:
        return -1;
      case 4:
        return lo + 1;
      case 5:
        return hi - 1;
      default:
        return static_cast<std::int64_t>(rng_());
    }
  }

  bool flag() { return pick(0, 1) == 1; }

  template <class F>
  auto maybe(F make) -> std::optional<decltype(make())> {
    if (flag()) return make();
    return std::nullopt;
  }

  template <class F>
  auto list(F make) -> std::vector<decltype(make())> {
    // 0 to 3 items are default-constructed and then each assigned a fresh make() result.
    std::vector<decltype(make())> out(pick(0, 3));
    for (auto& item : out) item = make();
    return out;
  }

  DesktopEntry entry() {
    // Aggregate initialization in braces evaluates its arguments left to right, so the draws, and
    // with them the records for a seed, do not depend on the compiler.
    return DesktopEntry{integer(),
                        integer(),
                        text(),
                        maybe([&] { return text(); }),
                        text(),
                        maybe([&] { return text(); }),
                        text(),
                        maybe([&] { return text(); }),
                        flag(),
                        integer(),
                        list([&] { return text(); }),
                        flag()};
  }

  DesktopState state() {
    DesktopState s;
    s.server_time = text();
    s.user = DesktopUser{integer(), text(), text(), text()};
    s.workspace = DesktopWorkspace{integer(), text()};
    s.workspaces = list([&] { return DesktopWorkspace{integer(), text()}; });
    s.can_create_projects = flag();
    s.clients = list([&] {
      return DesktopClient{integer(), text(), maybe([&] { return text(); })};
    });
    s.running = maybe([&] { return entry(); });
    s.today_total_seconds = integer();
    s.today_entries = list([&] { return entry(); });
    s.pending_signals = list([&] {
      return DesktopSignal{integer(),
                           text(),
                           text(),
                           text(),
                           maybe([&] { return text(); }),
                           text(),
                           text(),
                           integer(),
                           maybe([&] { return integer(); }),
                           maybe([&] { return text(); })};
    });
    s.projects = list([&] { return project(); });
    return s;
  }

  DesktopProject project() {
    return DesktopProject{integer(),
                          text(),
                          maybe([&] { return text(); }),
                          maybe([&] { return text(); }),
                          maybe([&] { return integer(); }),
                          text(),
                          flag()};
  }

 private:
  // A new distribution each call, with both bounds inclusive: pick(0, 6) has seven outcomes.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937_64 rng_;
};

TEST(RoundTrip, GeneratedStatesReadBackEqual) {
  // A fixed seed makes any failing state reproducible from the printed compact text.
  Generator gen(20261213);
  for (int i = 0; i < 500; ++i) {
    const DesktopState s = gen.state();
    const std::string compact = json::to_compact(s);
    auto back = read_desktop_state(compact);
    ASSERT_TRUE(back) << back.error() << "\n" << compact;
    ASSERT_EQ(*back, s) << compact;
    // Writing is deterministic: the read-back record writes the same bytes.
    ASSERT_EQ(json::to_compact(*back), compact);

    // The indented form must read back too, so the reader accepts the white space between tokens
    // that to_indented emits.
    auto indented = read_desktop_state(json::to_indented(s));
    ASSERT_TRUE(indented) << indented.error();
    ASSERT_EQ(*indented, s);
  }
}

TEST(RoundTrip, GeneratedProjectAnswersReadBackEqual) {
  Generator gen(7);
  for (int i = 0; i < 200; ++i) {
    // Wraps a generated project in an envelope, so the envelope reader gets the same awkward texts
    // and extreme integers.
    const CreatedProjectEnvelope p{gen.project()};
    auto back = read_created_project_envelope(json::to_compact(p));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(*back, p);
  }
}

}  // namespace
}  // namespace ovik
