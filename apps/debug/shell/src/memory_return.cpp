/*
 * Returns freed heap to the system after bursts: each delivery feeds QuietRelease, whose first
 * call past a burst starts a one-second GLib timer, and the trim runs on its first quiet tick.
 */
#include "memory_return.hpp"

#include <glib.h>
#include <malloc.h>

namespace nuvex::shell::detail {

bool QuietRelease::delivered(std::size_t bytes) {
  since_release_ += bytes;
  delivered_this_tick_ = true;
  if (ticking_ || since_release_ < burst_bytes) return false;
  ticking_ = true;
  return true;
}

bool QuietRelease::tick() {
  if (delivered_this_tick_) {
    delivered_this_tick_ = false;
    return false;
  }
  ticking_ = false;
  since_release_ = 0;
  return true;
}

namespace {

QuietRelease& release_state() {
  static QuietRelease state;  // main thread only
  return state;
}

gboolean on_tick(gpointer) {
  if (release_state().tick()) malloc_trim(0);
  // The timer source stays while ticking and removes itself once a quiet tick has trimmed.
  return release_state().ticking() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

void note_delivered(std::size_t bytes) {
  if (release_state().delivered(bytes)) g_timeout_add_seconds(1, on_tick, nullptr);
}

}  // namespace nuvex::shell::detail
