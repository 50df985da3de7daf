#include "backend_host.hpp"

#include <nuvex/backend/payloads.hpp>
#include <nuvex/log/log.hpp>

#include <asio.hpp>

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace nuvex::shell {
namespace {

constexpr char kTarget[] = "nuvex_debug_app";

// The backend's event sink over the window's bounded event bus. Byte lists stay raw, attached to
// the text: the delivery moves them out whole, so the page gets them without any encoding.
class PageEvents final : public backend::EventSink {
 public:
  explicit PageEvents(EventEmitter events) : events_(std::move(events)) {}

  backend::BytesForm bytes_form() const noexcept override { return backend::BytesForm::attached; }

  asio::awaitable<bool> emit(std::string event, std::string payload_json) override {
    const bool attached_bytes = backend::carries_bytes(event);
    co_return co_await events_.emit_json(std::move(event), std::move(payload_json), attached_bytes);
  }

 private:
  EventEmitter events_;
};

}  // namespace

ShellOptions backend_shell_options(backend::Backend& backend, bool automation) {
  ShellOptions options;
  options.automation = automation;
  options.commands = [&backend](const std::string& name, backend::CommandArgs args,
                                const Reply& reply) {
    backend.handle_command(name, std::move(args), reply);
  };
  options.setup = [&backend](const ShellServices& services) {
    backend.setup_hook(std::make_shared<PageEvents>(services.events));
  };
  return options;
}

void close_backend(backend::Backend& backend, std::chrono::milliseconds drain) {
  NUVEX_DEBUG(kTarget, "window closed, closing every channel");
  std::future<void> done =
      asio::co_spawn(backend.runtime().executor(), backend.shutdown(drain), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& error) {
    NUVEX_WARN(kTarget, "closing the channels failed", log::err("error", error.what()));
  }
}

}  // namespace nuvex::shell
