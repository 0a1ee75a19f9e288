// The yardstick for korvel-desktop's start-up: a GTK window holding one web
// view that loads a small page. Its page posts the same start-up marks as
// korvel-desktop's, recorded the same way (src/shell/bench_marks.hpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bench_marks.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Bare</title></head>"
    "<body><div id='app-root'><h1>Bare window</h1><p>A small page.</p></div>"
    "<script>(function(){var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.korvelBench;"
    "if(!h)return;h.postMessage('ready');"
    "requestAnimationFrame(function(){requestAnimationFrame(function(){h.postMessage('frame');});});})();</script>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    korvel::shell::enable_bench_marks(ucm);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_main();
    return 0;
}
