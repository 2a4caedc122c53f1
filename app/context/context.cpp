/*
 * Supplies the compiled-in constants and assembles the AppContext the shell starts with. It holds
 * the fixed configuration and the package metadata, whose version is parsed from the configured
 * version text. It also holds the permission table, the asset table handed in by the caller and a
 * window icon decoded from the embedded 32-pixel PNG.
 */
#include "context/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <stdexcept>

#include "context/generated_policy.hpp"

namespace ovik::context::embedded {
std::span<const std::uint8_t> icon_32();
std::span<const std::uint8_t> icon_128();
}  // namespace ovik::context::embedded

namespace ovik::context {

std::string_view content_security_policy() {
  return kContentSecurityPolicy;
}

std::span<const std::uint8_t> icon_32_png() {
  return embedded::icon_32();
}
std::span<const std::uint8_t> icon_128_png() {
  return embedded::icon_128();
}

// Splits at the first '+' for build, then at the first '-' of what remains for pre, so
// "1.2.3-rc.1+b-5" gives pre "rc.1" and build "b-5"; an empty build or pre after its sign fails.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer out;
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    out.build = std::string(text.substr(plus + 1));
    if (out.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    out.pre = std::string(text.substr(dash + 1));
    if (out.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  unsigned* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view number = text.substr(0, dot);
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::optional<shell::Image> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  std::optional<shell::Image> image;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // Only 8-bit RGB pixbufs are converted. Each pixel becomes four bytes, with alpha 255 when
    // there are three channels. Rows are stepped by the rowstride because they may be padded past
    // width times channels.
    if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
        gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
      const int width = gdk_pixbuf_get_width(pixbuf);
      const int height = gdk_pixbuf_get_height(pixbuf);
      const int channels = gdk_pixbuf_get_n_channels(pixbuf);
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
      shell::Image out;
      out.width = static_cast<std::uint32_t>(width);
      out.height = static_cast<std::uint32_t>(height);
      out.rgba.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
          const guchar* px = row + x * channels;
          out.rgba.insert(out.rgba.end(),
                          {px[0], px[1], px[2], channels == 4 ? px[3] : guchar{255}});
        }
      }
      image = std::move(out);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  // The pixbuf belongs to the loader, so releasing the loader is the only cleanup here.
  g_object_unref(loader);
  return image;
}

AppContext build_app_context(AssetTable assets) {
  AppContext context;
  CompiledConfig& config = context.config;
  config.product_name = "Ovik Bar";
  config.version = "0.4.0";
  config.identifier = "com.rendamo.bar";
  config.windows.push_back(WindowSettings{});
  config.content_security_policy = std::string(content_security_policy());
  // Only a development build would load from here; this one takes the embedded page.
  config.dev_server = DevServer{};
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                  "icons/icon.icns"};
  context.assets = std::make_unique<const AssetTable>(std::move(assets));
  // Left empty when the embedded bytes do not decode; the context is still returned.
  context.default_window_icon = decode_png(icon_32_png());

  auto version = parse_semver(config.version);
  // config.version is the constant set above, so this throws only if that constant is not valid
  // for parse_semver.
  if (!version) throw std::logic_error("version text does not parse");
  context.package = PackageMetadata{
      "Ovik Bar", *version, "wollendraxis GmbH",
      "Ovik Bar \u2014 Native macOS Menu Bar & Windows System Tray companion for Ovik", "ovik-bar"};
  context.permissions = std::make_unique<PermissionAuthority>(page_permissions());
  return context;
}

}  // namespace ovik::context
