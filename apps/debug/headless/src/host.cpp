#include <nuvex/headless/host.hpp>
#include <nuvex/headless/request.hpp>

#include "line_input.hpp"
#include "line_output.hpp"
#include "main_loop.hpp"

#include <nuvex/backend/args.hpp>
#include <nuvex/backend/backend.hpp>
#include <nuvex/backend/json_writer.hpp>
#include <nuvex/log/log.hpp>
#include <nuvex/runtime/main_thread_hop.hpp>

#include <asio.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace nuvex::headless {
namespace {

constexpr char kTarget[] = "nuvex_debug_app";
// How long the end of the session waits for the forwarders to write what they still hold.
constexpr std::chrono::seconds kDrain{2};
// How long the end of the session waits for blocking jobs still running once every channel is
// closed.
constexpr std::chrono::seconds kTeardownLimit{5};
// Input lines read ahead of the main thread at most; the reader waits beyond that.
constexpr std::ptrdiff_t kLinesAhead = 64;
// What the host asks of the kernel for pipes on its input and output, so a long line crosses
// in few wake-ups (the kernel may give less; other descriptors are left alone).
constexpr int kPipeBytes = 1024 * 1024;

void widen_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes); }

using ParsedRequest = Expected<Request, RequestError>;

// Writes {"id":<id>,"ok":<value>} or {"id":<id>,"err":"<text>"} as one line. A value goes out
// as the handler wrote it, not copied into the line first.
void write_answer(LineOutput& output, const std::string& id_json, const backend::Answer& answer) {
  std::string head = "{\"id\":" + id_json;
  if (answer.ok) {
    head.append(",\"ok\":");
    output.write_line_parts({head, answer.text, "}\n"});
    return;
  }
  head.append(",\"err\":");
  backend::append_json_string(head, answer.text);
  head.append("}\n");
  output.write_line(head);
}

// {"event":<event>,"payload": — an event line up to its payload.
std::string line_head(std::string_view event) {
  std::string head = "{\"event\":";
  backend::append_json_string(head, event);
  head.append(",\"payload\":");
  return head;
}

// Events reach standard output through the main thread, as they reach the page through the
// GTK main loop: a few in flight at most, so a reader that stops reading makes the queues lag.
class LineEvents final : public backend::EventSink {
 public:
  LineEvents(std::shared_ptr<MainLoop> loop, std::shared_ptr<LineOutput> output)
      : hop_(std::move(loop)), output_(std::move(output)) {}

  // The lines keep their lists of decimal numbers.
  backend::BytesForm bytes_form() const noexcept override { return backend::BytesForm::decimal; }

  // The payload goes out where the writer put it, between the line's head and its end.
  asio::awaitable<bool> emit(std::string event, std::string payload_json) override {
    co_await hop_.run(
        [output = output_, head = line_head(event), payload = std::move(payload_json)] {
          output->write_line_parts({head, payload, "}\n"});
        });
    co_return true;
  }

  // The payload is written on the main thread, straight into the output's line buffer and out
  // in pieces: a long payload is never held whole, and each piece goes out while it is fresh.
  asio::awaitable<bool> emit_written(std::string event, backend::PayloadWriter write) override {
    // The head first: a lambda's captures are initialised in no set order.
    std::string head = line_head(event);
    co_await hop_.run([output = output_, head = std::move(head), event = std::move(event),
                       write = std::move(write)] {
      try {
        output->write_line_in_pieces([&](std::string& buffer, const LineOutput::Flush& flush) {
          buffer.append(head);
          write(buffer, flush);
          buffer.append("}\n");
        });
      } catch (const std::exception& error) {
        // dropped, like a failed emission
        NUVEX_WARN(kTarget, "event dropped", log::text("event", event),
                   log::err("error", error.what()));
      }
    });
    co_return true;
  }

 private:
  runtime::BoundedHop hop_;
  std::shared_ptr<LineOutput> output_;
};

class Host {
 public:
  Host(int input_fd, int output_fd, int stop_fd)
      : input_fd_(input_fd),
        stop_fd_(stop_fd),
        output_(std::make_shared<LineOutput>(output_fd, stop_fd)) {}

  int run() {
    backend_ = backend::Backend::start();
    auto events = std::make_shared<LineEvents>(loop_, output_);
    loop_->post([this, events] { backend_->setup_hook(events); });
    std::thread reader([this] { read_input(); });
    loop_->run();
    reader.join();
    tear_down_backend();
    return 0;
  }

 private:
  // Ends the backend, waiting for its blocking jobs at most kTeardownLimit: a job that never
  // ends (a file send reading a FIFO or device that gets no data) must not keep the host from
  // exiting. Every answer and event is written by then; only that job is left behind.
  void tear_down_backend() {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread teardown([this, &done] {
      backend_.reset();
      done.set_value();
    });
    if (ended.wait_for(kTeardownLimit) == std::future_status::ready) {
      teardown.join();
      return;
    }
    NUVEX_WARN(kTarget, "a blocking job did not end; exiting without it");
    std::_Exit(0);
  }

  // Reader thread: reads each input line as a request and hands it to the main thread.
  void read_input() {
    LineInput(input_fd_, stop_fd_).read_lines([this](std::string_view line) { submit(line); });
    loop_->post([this] {
      input_ended_ = true;
      // A download or check against a server that stalls would otherwise hold the end.
      backend_->stop_transfers();
      finish_when_idle();
    });
  }

  void submit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      return;  // blank lines are no requests
    lines_ahead_.acquire();
    auto request = std::make_shared<ParsedRequest>(read_request(line));
    loop_->post([this, request = std::move(request)] {
      lines_ahead_.release();
      serve(*request);
    });
  }

  // Whatever the parse throws answers its line as a request that could not be read.
  static ParsedRequest read_request(std::string_view line) {
    try {
      return parse_request(line);
    } catch (const std::exception& error) {
      return unexpected(RequestError{std::nullopt, backend::cut_echo(error.what())});
    }
  }

  // Main thread: one request. Whatever a reader throws answers this line; the host goes on.
  void serve(ParsedRequest& request) {
    try {
      serve_request(request);
    } catch (const std::exception& error) {
      write_answer(*output_, "null", backend::Answer{false, backend::cut_echo(error.what())});
    }
  }

  void serve_request(ParsedRequest& request) {
    if (!request) {
      write_answer(*output_, request.error().id_json.value_or("null"),
                   backend::Answer{false, request.error().reason});
      return;
    }
    ++pending_;
    backend::Responder reply(request->cmd,
                             [this, loop = loop_, id = request->id_json](backend::Answer answer) {
                               loop->post([this, id, answer = std::move(answer)] {
                                 write_answer(*output_, id, answer);
                                 --pending_;
                                 finish_when_idle();
                               });
                             });
    backend_->handle_command(request->cmd, std::move(request->args), reply);
  }

  // Main thread: once the input has ended and every call is answered, close the channels,
  // let the forwarders write what they hold, then end the loop.
  void finish_when_idle() {
    if (!input_ended_ || pending_ != 0 || finishing_) return;
    finishing_ = true;
    NUVEX_DEBUG(kTarget, "end of input, closing every channel");
    asio::co_spawn(backend_->runtime().executor(), backend_->shutdown(kDrain),
                   [loop = loop_](const std::exception_ptr&) { loop->quit(); });
  }

  const int input_fd_;
  const int stop_fd_;
  std::shared_ptr<LineOutput> output_;
  std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
  std::unique_ptr<backend::Backend> backend_;
  std::counting_semaphore<kLinesAhead> lines_ahead_{kLinesAhead};
  // Main thread only:
  std::size_t pending_ = 0;
  bool input_ended_ = false;
  bool finishing_ = false;
};

}  // namespace

int run_host(int input_fd, int output_fd, int stop_fd) {
  widen_pipe(input_fd);
  widen_pipe(output_fd);
  Host host(input_fd, output_fd, stop_fd);
  return host.run();
}

}  // namespace nuvex::headless
