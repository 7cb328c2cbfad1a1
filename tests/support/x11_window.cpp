// x11-window: what the window smoke test asks of the X server, the way a
// window manager or a user would.
//
//   x11-window find TITLE TIMEOUT_MS   waits for a top-level window titled
//       TITLE and prints "id=<id> width=<w> height=<h> min_width=<w>
//       min_height=<h> mapped=<0|1>"; exit 1 when none appears in time
//   x11-window state ID                 prints "mapped=<0|1>" for window ID
//   x11-window close ID                 asks window ID to close, as a window
//       manager does when the user clicks its close button (a WM_PROTOCOLS
//       client message carrying WM_DELETE_WINDOW)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The last X error. Xlib's default handler ends the program on any error, yet
// a window may be destroyed at any moment between listing it and reading it
// (a dialog or a menu closing): such a window is passed over, not fatal.
int g_x_error = Success;
int note_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

std::string window_title(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

Window find(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i)
    if (window_title(d, children[i]) == title) found = children[i];
  if (children) XFree(children);
  return found;
}

int cmd_find(Display* d, const std::string& title, long timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Window w = find(d, title);
    XWindowAttributes a;
    if (w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
      XSizeHints hints{};
      long supplied = 0;
      int minw = 0, minh = 0;
      if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
        minw = hints.min_width;
        minh = hints.min_height;
      }
      std::printf("id=%lu width=%d height=%d min_width=%d min_height=%d mapped=1\n", w, a.width, a.height, minw, minh);
      return 0;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (w) {
        std::printf("id=%lu mapped=0\n", w);
        return 0;
      }
      std::fprintf(stderr, "x11-window: no window titled \"%s\"\n", title.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int cmd_state(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) {
    std::fprintf(stderr, "x11-window: no window %lu\n", w);
    return 1;
  }
  std::printf("mapped=%d\n", a.map_state == IsViewable ? 1 : 0);
  return 0;
}

int cmd_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  g_x_error = Success;
  if (!XSendEvent(d, w, False, NoEventMask, &e)) return 1;
  XSync(d, False);
  if (g_x_error != Success) {
    std::fprintf(stderr, "x11-window: the close request for window %lu failed (X error %d)\n", w, g_x_error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x11-window: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(note_x_error);
  int rc = 2;
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) rc = cmd_find(d, argv[2], std::atol(argv[3]));
  else if (argc == 3 && std::strcmp(argv[1], "close") == 0) rc = cmd_close(d, std::strtoul(argv[2], nullptr, 0));
  else if (argc == 3 && std::strcmp(argv[1], "state") == 0) rc = cmd_state(d, std::strtoul(argv[2], nullptr, 0));
  else std::fprintf(stderr, "usage: x11-window find TITLE TIMEOUT_MS | state ID | close ID\n");
  XCloseDisplay(d);
  return rc;
}
