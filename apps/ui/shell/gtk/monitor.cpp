/*
 * Finds the primary monitor: on X11 it asks RandR, elsewhere it asks GDK. The answer is null when
 * RandR is absent or no output is primary.
 */
#include "apps/ui/shell/gtk/monitor.hpp"

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace ombrafell_app::gtk {

GdkMonitor* primary_monitor_of(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return gdk_display_get_primary_monitor(display);
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(x, &event_base, &error_base)) return nullptr;
    const RROutput primary = XRRGetOutputPrimary(x, DefaultRootWindow(x));
    if (primary == None) return nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        // Each GDK monitor is matched by its X output id.
        if (gdk_x11_monitor_get_output(monitor) == primary) return monitor;
    }
    return nullptr;
}

}  // namespace ombrafell_app::gtk
