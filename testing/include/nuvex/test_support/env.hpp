#pragma once
// An environment variable set (or unset) for a scope, for the tests of code that reads one.

#include <stdlib.h>

#include <optional>
#include <string>

namespace nuvex::test_support {

/// Sets `name` to `value` (unsets it for none) until the end of its scope, then gives it back the
/// value it had, so a failing test leaves no trace in the ones after it.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvOverride() { set(old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace nuvex::test_support
