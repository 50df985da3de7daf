#pragma once
// A non-owning reference to a callable: never allocates, valid only while the callable lives.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace nuvex::capture {

template <class Signature>
class FunctionRef;

/// Refers to any callable with the given signature; used for arguments that are called at once.
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  /// Refers to `fn`, which must outlive every call through this reference.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& fn) noexcept  // NOLINT: implicit on purpose, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  /// Calls the referred callable.
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace nuvex::capture
