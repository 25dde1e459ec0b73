// The display's primary monitor, kept apart from the rest of the GTK layer because the X11
// headers it needs define names (Status, None, Window) that the rest of the layer uses.
#pragma once

#include <gdk/gdk.h>

namespace ombrafell_app::gtk {

// The monitor the user made primary, or null when there is none. On X11 GDK answers the first
// monitor when no output is primary, so the X server is asked which output is.
GdkMonitor* primary_monitor_of(GdkDisplay* display);

}  // namespace ombrafell_app::gtk
