/*
 * Checks the application context built from the embedded assets: the compiled configuration and
 * its one window, the package metadata, the decoded default icon and the asset table. It then
 * checks the PNG decoder directly and the strict semantic-version parser. Every expected value is
 * a fixed literal, so a change to the embedded configuration or assets must be matched here.
 */
#include <gtest/gtest.h>

#include "context/context.hpp"

using namespace ovik::context;

namespace {

TEST(AppContext, CompiledConfiguration) {
  AppContext context = build_app_context(embedded_assets());
  const CompiledConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Ovik Bar");
  EXPECT_EQ(config.version, "0.4.0");
  EXPECT_EQ(config.identifier, "com.rendamo.bar");
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src "
            "'self' data:;");
  // 94 is the byte length of the concatenated literal above, so the text check and this count must
  // change together.
  EXPECT_EQ(config.content_security_policy.size(), 94u);
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 384);
  EXPECT_EQ(main.height, 580);
  EXPECT_EQ(main.min_width, 360);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.always_on_top);
  EXPECT_TRUE(main.skip_taskbar);

  EXPECT_EQ(context.package.version, (SemVer{0, 4, 0, "", ""}));
  EXPECT_EQ(context.package.description.size(), 75u);
  EXPECT_EQ(context.package.authors, "wollendraxis GmbH");
  EXPECT_EQ(context.package.package_name, "ovik-bar");

  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  // An RGBA buffer holds four bytes per pixel, so a 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 32u * 32u * 4u);
  ASSERT_TRUE(context.assets);
  EXPECT_EQ(context.assets->iter().size(), 3u);
  EXPECT_TRUE(context.assets->get("/index.html"));
  EXPECT_EQ(context.assets->csp_hashes("/index.html").size(), 1u);
}

TEST(AppContext, IconImages) {
  auto small = decode_png(icon_32_png());
  auto large = decode_png(icon_128_png());
  ASSERT_TRUE(small && large);
  EXPECT_EQ(small->width, 32u);
  EXPECT_EQ(large->height, 128u);
  // Corner transparent (rounded), centre of the ring's stroke off-white-ish, body dark green.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &small->rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(2, 16)[3], 255);
  EXPECT_LT(pixel(2, 16)[0], 0x20);
  std::vector<std::uint8_t> garbage{1, 2, 3};
  // Three bytes cannot form a PNG, so the decoder must return an empty result rather than an
  // image.
  EXPECT_FALSE(decode_png(garbage));
}

TEST(SemVer, Parsing) {
  EXPECT_EQ(parse_semver("1.22.333-rc.1+b7"), (SemVer{1, 22, 333, "rc.1", "b7"}));
  // Each string must be refused: too few parts, a non-digit part, a leading zero, an empty
  // pre-release or build after its separator, or an empty component between dots.
  for (std::string_view bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
