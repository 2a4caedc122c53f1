// Records what a window shows from the moment it maps: each time its pixels change
// (the DAMAGE extension), the window is read with the server grabbed, so no later
// drawing mixes into the frame. Writes DIR/frame-NNN.ppm, one file a frame, and ends
// when the window unmaps, after MAX frames, or when killed.
//
//   ovik_frame_watch WINDOW_ID DIR [MAX]
//
// Prints "watching" once it listens, so a test knows it may show the window, and
// "mapped MS" when the window maps, MS on the monotonic clock in milliseconds.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The low bit of a channel mask: where that channel starts in a pixel.
int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

bool write_frame(Display* display, Window window, const std::string& path) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  XGrabServer(display);
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  XUngrabServer(display);
  XFlush(display);
  if (image == nullptr) return false;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    XDestroyImage(image);
    return false;
  }
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  const int r = shift_of(image->red_mask), g = shift_of(image->green_mask),
            b = shift_of(image->blue_mask);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>((pixel & image->red_mask) >> r),
                                    static_cast<unsigned char>((pixel & image->green_mask) >> g),
                                    static_cast<unsigned char>((pixel & image->blue_mask) >> b)};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  std::fclose(out);
  XDestroyImage(image);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ovik_frame_watch WINDOW_ID DIR [MAX]\n");
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const std::string dir = argv[2];
  const int max = argc > 3 ? std::atoi(argv[3]) : 50;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "no DAMAGE extension\n");
    return 2;
  }
  XSelectInput(display, window, StructureNotifyMask);
  const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  XSync(display, False);
  std::puts("watching");
  std::fflush(stdout);

  bool mapped = false;
  int frames = 0;
  while (frames < max) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      mapped = true;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("mapped %lld\n", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
      std::fflush(stdout);
    } else if (event.type == UnmapNotify && mapped) {
      break;
    } else if (event.type == damage_event + XDamageNotify) {
      XDamageSubtract(display, damage, None, None);
      if (!mapped) continue;
      char name[32];
      std::snprintf(name, sizeof name, "/frame-%03d.ppm", frames);
      if (write_frame(display, window, dir + name)) ++frames;
    }
  }
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return 0;
}
