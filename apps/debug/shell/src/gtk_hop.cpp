#include "gtk_hop.hpp"

#include <nuvex/log/log.hpp>

#include <glib.h>

#include <exception>

namespace nuvex::shell::detail {

void GtkMainThreadHop::post(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    fn = nullptr;  // destroyed outside the lock: it may post again from its destructor
    return;
  }
  queue_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  lock.unlock();

  // An idle source rather than g_main_context_invoke: that one would run the function at once
  // when posting from the main thread, inside whatever the caller is doing.
  auto* keep = new std::shared_ptr<GtkMainThreadHop>(shared_from_this());
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<GtkMainThreadHop>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkMainThreadHop>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GtkMainThreadHop::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  for (std::function<void()>& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      NUVEX_WARN("nuvex_debug_app::shell", "main-thread task failed",
                 nuvex::log::err("error", e.what()));
    } catch (...) {
      NUVEX_WARN("nuvex_debug_app::shell", "main-thread task failed");
    }
  }
}

void GtkMainThreadHop::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

}  // namespace nuvex::shell::detail
