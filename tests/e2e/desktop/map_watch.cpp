// Records when top-level windows map and unmap, in the order the X server reports it: one
// line a change, "map ID TYPE" (TYPE: the window's _NET_WM_WINDOW_TYPE without its prefix,
// "-" when it has none) or "unmap ID", ids as xwininfo writes them. Runs until killed.
//
//   ovik_map_watch
//
// Prints "watching" once it listens.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// A window may be gone by the time its type is asked for.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

std::string type_of(Display* display, Window window) {
  const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_ATOM, &actual, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return "-";
  }
  std::string type = "-";
  if (count == 1 && format == 32) {
    char* name = XGetAtomName(display, *reinterpret_cast<Atom*>(data));
    if (name != nullptr) {
      type = name;
      XFree(name);
      const std::string prefix = "_NET_WM_WINDOW_TYPE_";
      if (type.rfind(prefix, 0) == 0) type = type.substr(prefix.size());
    }
  }
  XFree(data);
  return type;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(ignore_errors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::puts("watching");
  std::fflush(stdout);
  // A window's type as it was set: a window that closes at once may be gone by its map.
  const Atom type_property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  std::map<Window, std::string> types;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify) {
      XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask);
      continue;
    }
    if (event.type == PropertyNotify) {
      if (event.xproperty.atom == type_property)
        types[event.xproperty.window] = type_of(display, event.xproperty.window);
      continue;
    }
    if (event.type == DestroyNotify) {
      types.erase(event.xdestroywindow.window);
      continue;
    }
    if (event.type == MapNotify) {
      std::string type = type_of(display, event.xmap.window);
      if (type == "-" && types.contains(event.xmap.window)) type = types[event.xmap.window];
      std::printf("map 0x%lx %s\n", event.xmap.window, type.c_str());
    } else if (event.type == UnmapNotify) {
      std::printf("unmap 0x%lx\n", event.xunmap.window);
    } else {
      continue;
    }
    std::fflush(stdout);
  }
}
