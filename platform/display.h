// Display servers a graphical front end could use.
#pragma once
#include <string>

namespace platform {

// True when the X display named like $DISPLAY ("[host]:n[.screen]") accepts
// a connection: a local display on its socket /tmp/.X11-unix/Xn (or the
// abstract socket of that name), a remote one on TCP port 6000 + n, tried
// for at most timeoutMs.
bool XDisplayReachable(const std::string& display, int timeoutMs = 1000);

// True when the Wayland display named like $WAYLAND_DISPLAY (a socket name in
// $XDG_RUNTIME_DIR, or an absolute path) accepts a connection.
bool WaylandDisplayReachable(const std::string& display);

}  // namespace platform
