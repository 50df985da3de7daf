#pragma once
// The interface every capture consumer implements.

#include <nuvex/capture/record.hpp>

namespace nuvex::capture {

/// A consumer of captured records, owned by the hub it is registered on.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;

  /// Takes one delivered record; runs on the transport's thread under the hub's read lock,
  /// possibly concurrently with other calls, so it must not wait.
  virtual void record(const CaptureRecord& record) = 0;
  /// Pushes out anything the sink buffers; nothing in this program calls it.
  virtual void flush() {}
  /// Called once when the hub closes its sinks; no `record` call runs at the same time.
  virtual void close() = 0;
};

}  // namespace nuvex::capture
