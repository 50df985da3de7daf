/*
 * Maps each level to a five-character label, padded on the left with spaces so columns line up;
 * off, and any value outside the listed cases, gives "  OFF".
 */
#include <nuvex/log/level.hpp>

namespace nuvex::log {

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "  OFF";
}

}  // namespace nuvex::log
