#pragma once
// Closing a window as its close button does. Include it last: the macros of Xlib (None, Bool,
// Status) would clash with the headers after it.
#include <X11/Xlib.h>

#include <string>

namespace shell::testing {

// Sends WM_DELETE_WINDOW to the window of that id (hex, as xwininfo prints it).
inline bool close_window(const std::string& id) {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window w = std::stoul(id, nullptr, 16);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return true;
}

}  // namespace shell::testing
