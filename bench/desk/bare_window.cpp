// A bare WebKitGTK window on a trivial page, the toolkit's defaults throughout but for the one
// drawing choice the real window makes for the machine (painting and compositing on the processor
// without a GPU): what the real window's start and memory are measured against. The page is the
// HTML given as the argument.
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/desktop/window.h"

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // KYV_BENCH_BARE_DEFAULTS=1: the toolkit's own choice, to see what the drawing choice is worth.
    const char* defaults = std::getenv("KYV_BENCH_BARE_DEFAULTS");
    if (defaults == nullptr || *defaults == '\0') kyv::platform::desktop::UseProcessorPainting();
    GtkWidget* view = webkit_web_view_new();
    if (kyv::platform::desktop::ProcessorPainting())
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
