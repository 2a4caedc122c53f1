// The page's look in the program's real web view: WebKitGTK draws a select with the
// toolkit's own control unless the style sheet takes it over, and counts a select's
// overflowing text in the content's width; Chromium shows neither.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o) const {
    return std::abs(r - o.r) <= 2 && std::abs(g - o.g) <= 2 && std::abs(b - o.b) <= 2;
  }
  std::string text() const {
    std::ostringstream s;
    s << "rgb(" << r << "," << g << "," << b << ")";
    return s.str();
  }
};

// The theme tokens the selects are drawn from.
struct Theme {
  const char* name;
  Rgb surface, sunken, line, ink, accent;
};
// Stable test names: the theme by its name, not its bytes.
void PrintTo(const Theme& theme, std::ostream* out) {
  *out << theme.name;
}

const Theme kDark{"dark",
                  {0x15, 0x1a, 0x17},
                  {0x10, 0x14, 0x12},
                  {0x25, 0x30, 0x2a},
                  {0xf3, 0xf6, 0xf4},
                  {0x11, 0x83, 0x7a}};
const Theme kLight{"light",
                   {0xff, 0xff, 0xff},
                   {0xf0, 0xf2, 0xee},
                   {0xdc, 0xe2, 0xda},
                   {0x14, 0x1a, 0x16},
                   {0x0f, 0x76, 0x6e}};

// One capture of a window, from a binary PPM.
struct Image {
  int width = 0, height = 0;
  std::string pixels;
  Rgb at(int x, int y) const {
    const auto i = static_cast<std::size_t>((y * width + x) * 3);
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
  }
  static Image from_ppm(const std::string& data) {
    Image image;
    std::istringstream in(data);
    std::string magic;
    int max = 0;
    in >> magic >> image.width >> image.height >> max;
    in.get();
    if (magic != "P6" || max != 255 || image.width <= 0 || image.height <= 0) return {};
    image.pixels = data.substr(static_cast<std::size_t>(in.tellg()));
    if (image.pixels.size() < static_cast<std::size_t>(image.width * image.height * 3)) return {};
    return image;
  }
  // The colour most pixels of the row segment [x0, x1) have.
  Rgb dominant(int y, int x0, int x1) const {
    std::map<std::array<int, 3>, int> counts;
    for (int x = x0; x < x1; ++x) {
      Rgb c = at(x, y);
      ++counts[{c.r, c.g, c.b}];
    }
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    return {best->first[0], best->first[1], best->first[2]};
  }
  // The part of the row segment [x0, x1) that has this colour.
  double share(int y, int x0, int x1, const Rgb& colour) const {
    int n = 0;
    for (int x = x0; x < x1; ++x) n += at(x, y).near(colour) ? 1 : 0;
    return x1 > x0 ? static_cast<double>(n) / (x1 - x0) : 0.0;
  }
  bool has(int y, int x0, int x1, const Rgb& colour) const {
    for (int x = x0; x < x1; ++x) {
      if (at(x, y).near(colour)) return true;
    }
    return false;
  }
};

constexpr const char* kLongName =
    "Rendamo Agentur für digitale Produkte und Dienstleistungen, Abteilung Kommunikation und Marke";

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
};

// The topmost block of `colour` at least `min_width` wide and `min_height` tall, followed
// down its left column (a focused field's rim of that colour is a thin line).
std::optional<Box> find_block(const Image& image, const Rgb& colour, int min_width, int x_limit,
                              int min_height = 1) {
  for (int y = 0; y < image.height; ++y) {
    int run = 0;
    for (int x = 0; x < std::min(x_limit, image.width); ++x) {
      run = image.at(x, y).near(colour) ? run + 1 : 0;
      if (run < min_width) continue;
      Box box{x - run + 1, y, x + 1, y};
      while (box.x1 < image.width && image.at(box.x1, y).near(colour)) ++box.x1;
      const int column = box.x0 + 2;
      box.y1 = y;
      while (box.y1 < image.height && image.at(column, box.y1).near(colour)) ++box.y1;
      if (box.y1 - box.y0 >= min_height) return box;
      x = box.x1 - 1;
      run = 0;
    }
  }
  return std::nullopt;
}

class PageLook : public ProgramTest, public ::testing::WithParamInterface<Theme> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session_with_service("look-token"));
    if (IsSkipped()) return;
    // Connected from the start, in the theme under test, with a timer running on a
    // project whose name is far wider than the composer's select that shows it.
    save_connected_settings(GetParam().name);
    const std::string created = service_request(
        "POST", "/api/v1/projects",
        R"({"name":")" + std::string(kLongName) + R"(","client_id":11,"is_billable":true})");
    const auto at = created.find(R"("id":)");
    ASSERT_NE(at, std::string::npos) << created;
    const std::string id = created.substr(at + 5, created.find(',', at) - at - 5);
    ASSERT_NE(service_request(
                  "POST", "/api/v1/time-entries",
                  R"({"project_id":)" + id + R"(,"description":"lang","mode":"timer","tags":[]})")
                  .find(R"("is_running":true)"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  Image capture() const {
    const std::string file = session_->home() + "/capture.ppm";
    session_->run({"import", "-window", window_, "-depth", "8", "ppm:" + file});
    return Image::from_ppm(read_file(file));
  }
};

TEST_P(PageLook, SelectsFollowTheStyleSheet) {
  const Theme& theme = GetParam();
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());

  // The main view has painted once the composer's Start button (accent fill) is there.
  Image image;
  std::optional<Box> start;
  const bool painted = eventually([&] {
    image = capture();
    start = image.width ? find_block(image, theme.accent, 30, image.width, 20) : std::nullopt;
    return start && start->y1 - start->y0 >= 20;
  });
  session_->screenshot(output_dir() + "/page-look-" + theme.name + ".png");
  ASSERT_TRUE(painted) << "no Start button in " << theme.name << " (capture " << image.width << "x"
                       << image.height << ")";

  // The composer's project select, left of the Start button on its middle row: the
  // sunken surface inside a line border, not the toolkit's control.
  const int row = (start->y0 + start->y1) / 2;
  EXPECT_TRUE(image.dominant(row, 0, start->x0).near(theme.sunken))
      << theme.name << ": " << image.dominant(row, 0, start->x0).text();
  EXPECT_TRUE(image.has(row, 0, start->x0, theme.line)) << theme.name;

  // The header's workspace select, right of the brand mark (an ink square): plain text on
  // the header's surface.
  auto mark = find_block(image, theme.ink, 20, 80);
  ASSERT_TRUE(mark) << theme.name;
  const int header_row = mark->y0 + 4;
  // (The toolkit's button is a shaded box that leaves less than half of the row.)
  const double surface = image.share(header_row, mark->x1 + 8, mark->x1 + 160, theme.surface);
  EXPECT_GE(surface, 0.6) << theme.name << ": "
                          << image.dominant(header_row, mark->x1 + 8, mark->x1 + 160).text();
  EXPECT_TRUE(image.has(header_row, mark->x1 + 8, mark->x1 + 160, theme.ink)) << theme.name;

  // The long name stays inside its select: the content never scrolls sideways. The wheel
  // turns sideways over the content and then one notch down; once the Start button has
  // moved up and come to rest, the sideways turns have been handled as well.
  const Geometry window = session_->geometry(window_);
  session_->run({"xdotool", "mousemove", std::to_string(window.x + window.width / 2),
                 std::to_string(window.y + window.height / 2), "click", "--repeat", "5", "7",
                 "click", "5"});
  std::optional<Box> last;
  std::optional<Box> now;
  const bool rested = eventually([&] {
    const Image later = capture();
    now = later.width ? find_block(later, theme.accent, 30, later.width, 20) : std::nullopt;
    const bool still = now && last && now->x0 == last->x0 && now->y0 == last->y0;
    last = now;
    return still && now->y0 != start->y0;
  });
  session_->screenshot(output_dir() + "/page-look-" + theme.name + "-scrolled.png");
  ASSERT_TRUE(rested) << theme.name << ": the Start button did not come to rest after scrolling";
  EXPECT_EQ(now->x0, start->x0) << theme.name << ": the content scrolled sideways";
}

INSTANTIATE_TEST_SUITE_P(BothThemes, PageLook, ::testing::Values(kDark, kLight),
                         [](const auto& theme) { return std::string(theme.param.name); });

}  // namespace
