#pragma once
// The state directory's process lock: one runner per directory. The lock lives as long as the
// open lock file; the file keeps the last holder's pid.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/error/error.hpp"

namespace runner::state {

inline constexpr std::string_view kLockFileName = "vrell-runner.lock";

struct LockError {
  enum class Kind { Contended, Io };
  Kind kind = Kind::Io;
  std::uint32_t pid = 0;  // Contended: the holder's pid as its lock file says (0 when unreadable)
  base::Error io;         // Io: the operating-system error

  // "vrell-runner lock is held by live pid {}" or "vrell-runner lock I/O error: {}".
  std::string message() const;
  base::Error to_error() const;
};

class RunnerLock {
 public:
  // Creates the directory (and parents), opens or creates the lock file (mode 0600, not
  // truncated), takes an exclusive non-blocking flock and writes this process's pid.
  static std::expected<RunnerLock, LockError> acquire(const std::filesystem::path& state_dir);

  RunnerLock(RunnerLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  RunnerLock& operator=(RunnerLock&& other) noexcept;
  RunnerLock(const RunnerLock&) = delete;
  RunnerLock& operator=(const RunnerLock&) = delete;
  ~RunnerLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  RunnerLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// The pid a lock file's text names: trimmed, optional leading "+", decimal u32; else 0.
std::uint32_t parse_lock_pid(std::string_view text);

}  // namespace runner::state
