#pragma once
// Parked asynchronous operations: the one mechanism every waiting primitive of the runtime uses.
//
// A primitive (mutex, token, queue...) keeps its waiters in a WaitList under its own mutex.
// Whoever removes a waiter from the list owns its completion, so a waiter is completed exactly
// once: either granted by the primitive or cancelled through its cancellation slot.
//
// A parked handler usually keeps its coroutine frame alive, and the frame often keeps the
// primitive alive: a cycle that nothing breaks if the waiter is never served. So every parked
// operation is also registered with a service of its handler's execution context, which
// destroys the handlers still parked when the context shuts down, as asio does for its own
// pending operations.
//
// Completions run on the handler's associated executor. A handler without one (a branch of
// make_parallel_group, a plain callback) would complete on the system executor, so bind such
// operations to an executor: asio::bind_executor(ex, mutex.async_lock(deferred)).

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace nuvex::runtime::detail {

class ParkedService;

/// A parked operation as a wait list holds it.
class ParkedBase {
 public:
  virtual ~ParkedBase() = default;

  /// Owner-defined kind of the waiter (reader or writer for the read-write lock).
  int tag = 0;

 protected:
  /// Takes the right to complete; false when the context's shutdown already took the handler.
  bool claim();
  /// Destroys the handler uncalled (context shutdown).
  virtual void abandon() noexcept = 0;

 private:
  friend class WaitList;
  friend class ParkedService;
  bool queued_ = false;
  std::list<std::shared_ptr<ParkedBase>>::iterator position_;
  std::atomic<ParkedService*> service_{nullptr};  // cleared when the service shuts down
  bool registered_ = false;                       // guarded by the service's mutex
  std::list<std::shared_ptr<ParkedBase>>::iterator registry_position_;
};

/// Per execution context: the parked operations whose handlers belong to it.
class ParkedService : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit ParkedService(asio::execution_context& context) : service(context) {}

  /// Registers a parked operation until it completes or the context shuts down.
  void add(const std::shared_ptr<ParkedBase>& parked);
  /// Unregisters an operation about to complete; false when shutdown abandoned it.
  bool claim(ParkedBase& parked);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::list<std::shared_ptr<ParkedBase>> live_;
};

/// A parked operation that completes with Args.
template <class... Args>
class Parked : public ParkedBase {
 public:
  /// Hands the result to the handler through the handler's own executor (never inline).
  virtual void complete(Args... args) = 0;
};

/// FIFO of parked operations. Not thread-safe: the owner guards it with its mutex.
class WaitList {
 public:
  /// Appends a waiter at the back.
  void push_back(std::shared_ptr<ParkedBase> parked);
  /// Removes and returns the front waiter; null when empty.
  std::shared_ptr<ParkedBase> pop_front();
  /// The front waiter, or null.
  const ParkedBase* front() const noexcept;
  /// Removes the waiter if it is still queued; false when someone else already took it.
  bool remove(const std::shared_ptr<ParkedBase>& parked);
  /// Removes and returns every waiter, front first.
  std::list<std::shared_ptr<ParkedBase>> take_all();
  /// True when no waiter is queued.
  bool empty() const noexcept { return items_.empty(); }
  /// Number of queued waiters.
  std::size_t size() const noexcept { return items_.size(); }

 private:
  std::list<std::shared_ptr<ParkedBase>> items_;
};

/// The concrete parked operation: owns the handler and keeps its executor busy meanwhile.
template <class Handler, class... Args>
class ParkedOp final : public Parked<Args...> {
 public:
  explicit ParkedOp(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)) {}

  /// The execution context the handler belongs to. Asked before registration, so work_ is set.
  asio::execution_context& context() {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set by the constructor
    return asio::query(*work_, asio::execution::context);
  }

  void complete(Args... args) override {
    // claim() succeeds at most once and never after abandon(): handler_ and work_ are still set.
    if (!this->claim()) return;
    // The bound arguments (guards, permits) are destroyed with the posted function if its
    // executor drops it, so nothing handed over can leak.
    auto work = std::move(*work_);  // NOLINT(bugprone-unchecked-optional-access): claimed
    work_.reset();
    asio::post(work, [handler = std::move(*handler_),  // NOLINT(bugprone-unchecked-optional-access)
                      result = std::make_tuple(std::move(args)...)]() mutable {
      std::apply(std::move(handler), std::move(result));
    });
    handler_.reset();
  }

 private:
  void abandon() noexcept override {
    handler_.reset();
    work_.reset();
  }

  using WorkExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;

  std::optional<Handler> handler_;
  std::optional<WorkExecutor> work_;
};

/// Installed in the operation's cancellation slot: asks the owner to withdraw the waiter.
/// Holds weak references only, so a handler left in a slot after completion is harmless.
template <class Owner>
class CancelParked {
 public:
  CancelParked(std::weak_ptr<Owner> owner, std::weak_ptr<ParkedBase> parked)
      : owner_(std::move(owner)), parked_(std::move(parked)) {}

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto owner = owner_.lock();
    auto parked = parked_.lock();
    if (owner && parked) owner->cancel_parked(parked);
  }

 private:
  std::weak_ptr<Owner> owner_;
  std::weak_ptr<ParkedBase> parked_;
};

/// Wraps a handler as a parked operation and connects its cancellation slot to the owner.
/// Owner must provide `void cancel_parked(const std::shared_ptr<ParkedBase>&)`.
template <class... Args, class Owner, class Handler>
std::shared_ptr<Parked<Args...>> make_parked(const std::shared_ptr<Owner>& owner, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto parked = std::make_shared<ParkedOp<std::decay_t<Handler>, Args...>>(std::move(handler));
  asio::use_service<ParkedService>(parked->context()).add(parked);
  if (slot.is_connected()) {
    slot.template emplace<CancelParked<Owner>>(owner, parked);
  }
  return parked;
}

/// Completes a parked operation given as its base, with the argument types it was made with.
template <class... Args>
void complete_parked(const std::shared_ptr<ParkedBase>& parked, Args... args) {
  static_cast<Parked<Args...>&>(*parked).complete(std::move(args)...);
}

}  // namespace nuvex::runtime::detail
