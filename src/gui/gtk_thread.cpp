#include "gui/gtk_thread.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

namespace nt::gui {

namespace {
std::atomic<std::thread::id> g_gtk_thread{};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void mark_gtk_thread() {
    g_gtk_thread.store(std::this_thread::get_id());
}

bool on_gtk_thread() {
    return g_gtk_thread.load() == std::this_thread::get_id();
}

void post_to_gtk(std::function<void()> fn) {
    // An idle source on the default context rather than g_main_context_invoke: invoke runs
    // the function in the calling thread whenever that thread can acquire the context,
    // which any thread can before the main loop has started.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_posted, new std::function<void()>(std::move(fn)),
                          &free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace nt::gui
