// Runs the login-shell probe once: `runner_probe <shell> <deadline ms>` prints "path <PATH> <ms>"
// or "none <ms>", the milliseconds the probe took. Used under `script`, which gives it a terminal.
#include <chrono>
#include <cstdio>
#include <string>

#include "desktop/runner/launch.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto started = std::chrono::steady_clock::now();
  auto path = desktop::runner::probe_login_shell(argv[1], std::chrono::milliseconds(std::stol(argv[2])));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (path) std::printf("path %s %lld\n", path->c_str(), static_cast<long long>(ms));
  else std::printf("none %lld\n", static_cast<long long>(ms));
  return 0;
}
