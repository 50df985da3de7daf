#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <nuvex/base/os_error.hpp>

extern char** environ;

namespace nuvex::update::detail {
namespace {

std::atomic<int> g_running{0};

// One of the max_running_helpers places, held from the start of a helper until it is reaped.
class HelperSlot {
 public:
  static bool try_take() {
    int running = g_running.load();
    while (running < max_running_helpers) {
      if (g_running.compare_exchange_weak(running, running + 1)) return true;
    }
    return false;
  }
  static void give_back() { g_running.fetch_sub(1); }
};

// Frees posix_spawn's attribute and file-action objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts one helper; gives its process id or the system's error text.
Expected<pid_t, std::string> start(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and no blocked signals, whatever ours are.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (rc != 0) return unexpected(base::os_error_message(rc));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

Expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& fallback) {
  if (!HelperSlot::try_take()) {
    return unexpected(fmt::format("已有 {} 个辅助程序在运行,请稍后再试", max_running_helpers));
  }
  auto pid = start(argv);
  bool on_fallback = false;
  if (!pid && !fallback.empty()) {
    pid = start(fallback);
    on_fallback = true;
  }
  if (!pid) {
    HelperSlot::give_back();
    return unexpected(std::move(pid.error()));
  }

  try {
    std::thread([pid = *pid, fallback = on_fallback ? std::vector<std::string>{} : fallback] {
      if (!succeeded(wait_for(pid)) && !fallback.empty()) {
        if (auto next = start(fallback)) (void)wait_for(*next);
      }
      HelperSlot::give_back();
    }).detach();
  } catch (const std::system_error& error) {
    // Nobody could reap the helper: end it rather than leave it behind.
    ::kill(*pid, SIGKILL);
    (void)wait_for(*pid);
    HelperSlot::give_back();
    return unexpected(std::string(error.what()));
  }
  return {};
}

int running_helpers() { return g_running.load(); }

}  // namespace nuvex::update::detail
