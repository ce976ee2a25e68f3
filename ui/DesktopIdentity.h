#pragma once

// Names the program to the desktop as its menu entry does, so that a shell ties the running
// window to its launcher and icon: the desktop file name (the Wayland application id) is the
// entry's id, and the X11 window class is "veltrane", as the entry's StartupWMClass says.
// Call after the application object exists, before the first window shows.
void SetDesktopIdentity();
