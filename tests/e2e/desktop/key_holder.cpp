// Holds Ctrl+Shift+T on the root window, as another program would, until killed.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

// Grabs T with Ctrl+Shift on the root window under all four combinations of Lock and Mod2, since a
// grab matches only its exact modifier set. It syncs so the grabs are in place before printing
// "holding", then reads events forever; it exits with 2 when no display opens.
int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  const int keycode = XKeysymToKeycode(display, XK_t);
  const unsigned base = ControlMask | ShiftMask;
  for (unsigned extra :
       {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
    XGrabKey(display, keycode, base | extra, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(display, False);
  std::puts("holding");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
