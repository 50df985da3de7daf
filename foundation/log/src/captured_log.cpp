/*
 * Swaps in a capturing subscriber for a test's lifetime. The constructor saves the current
 * subscriber before installing the parsed filter with a memory sink. The destructor puts the saved
 * one back, or uninstalls when there was none.
 */
#include <stdexcept>
#include <string>

#include <nuvex/log/log.hpp>

namespace nuvex::log::testing {

CapturedLog::CapturedLog(std::string_view directives)
    : sink_(std::make_shared<MemorySink>()), previous_(current()) {
  auto filter = Filter::parse(directives);
  if (!filter) {
    throw std::invalid_argument("bad log filter: " + std::string(directives));
  }
  install(Subscriber{std::move(*filter), sink_, {}});
}

CapturedLog::~CapturedLog() {
  if (previous_) {
    install(std::move(*previous_));
  } else {
    uninstall();
  }
}

std::vector<std::string> CapturedLog::lines() const {
  std::vector<std::string> lines = sink_->lines();
  for (std::string& line : lines) {
    // Drop the time stamp and its space; keep the level and what follows.
    const std::size_t space = line.find(' ');
    // Only the time stamp and the first space go, so the level label's own padding stays: "<stamp>
    // WARN t: m" becomes " WARN t: m".
    line.erase(0, space == std::string::npos ? 0 : space + 1);
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

void CapturedLog::clear() { sink_->clear(); }

}  // namespace nuvex::log::testing
