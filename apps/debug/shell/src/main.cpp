// nuvex-debug: the desktop window. Until the application backend is plugged in, every command
// answers "Command {} not found".
#include <nuvex/shell/shell.hpp>

#include <fmt/format.h>

#include <cstdio>

int main(int argc, char** argv) {
  auto context = nuvex::shell::build_app_context();
  if (!context) {
    fmt::print(stderr, "building the application context failed: {}\n", context.error());
    return 101;
  }
  nuvex::shell::ShellOptions options;
  options.commands = nuvex::shell::not_found_handler();
  options.automation = nuvex::shell::automation_requested(argc, argv);
  auto status = nuvex::shell::run(*context, std::move(options));
  if (!status) {
    fmt::print(stderr, "failed to run Nuvex Debug: {}\n", status.error());
    return 101;
  }
  return *status;
}
