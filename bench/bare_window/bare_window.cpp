// The yardstick for korvel-desktop's start-up: a GTK window holding one web
// view that loads a small page, drivable by WebKitWebDriver like the real one.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Bare</title></head>"
    "<body><div id='app-root'><h1>Bare window</h1><p>A small page.</p></div></body></html>";

WebKitWebView* g_view = nullptr;

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Started by WebKitWebDriver, like korvel-desktop with KORVEL_AUTOMATION=1.
    const char* env = g_getenv("KORVEL_AUTOMATION");
    bool automation = env && *env && !g_str_equal(env, "0");

    WebKitWebContext* ctx = webkit_web_context_get_default();
    if (automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }),
                                              nullptr);
                         }),
                         nullptr);
    }
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "is-controlled-by-automation",
                                          automation ? TRUE : FALSE, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(g_view, kPage, "about:blank");
    gtk_main();
    return 0;
}
