#pragma once
// What the shell is started with: identity, the one window, the page's policy, the
// package metadata, the default window icon, the permission table and the assets.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/permissions.hpp"
#include "shell/shell.hpp"

namespace ovik::context {

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Ovik Bar";
  double width = 384, height = 580;          // logical pixels
  double min_width = 360, min_height = 480;  // logical pixels
  bool resizable = false;
  bool visible = false;
  bool decorations = false;
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool create = true;
  bool focus = true;
  bool center = false;
  bool maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool shadow = true;
  bool zoom_hotkeys = false;
  bool devtools = false;
};

struct DevServer {
  std::string scheme = "http";
  std::string host = "localhost";
  int port = 1420;
  std::string path = "/";
};

struct CompiledConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  DevServer dev_server;
  std::string frontend_dist;
  std::vector<std::string> icons;
  bool freeze_prototype = false;
  bool global_api = false;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  CompiledConfig config;
  PackageMetadata package;
  std::optional<shell::Image> default_window_icon;
  std::unique_ptr<PermissionAuthority> permissions;
  std::unique_ptr<const AssetTable> assets;
};

// The page's configured policy (before the script hash is added).
std::string_view content_security_policy();

// Assembles the context; cannot fail with the constant values.
AppContext build_app_context(AssetTable assets);

// The compiled-in icon images (PNG bytes).
std::span<const std::uint8_t> icon_32_png();
std::span<const std::uint8_t> icon_128_png();

// Decodes PNG bytes into RGBA; none when they are not a readable image.
std::optional<shell::Image> decode_png(std::span<const std::uint8_t> png);

}  // namespace ovik::context
