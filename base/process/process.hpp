#pragma once
// Child processes: spawned in a process group of their own, with an explicit environment, a
// working directory and stdio each piped, nulled or inherited; waited for asynchronously.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.hpp"

namespace base::process {

// How a process ended. Renders as "exit status: 3" or "signal: 9 (SIGKILL)" (with
// " (core dumped)" when the kernel says so).
class ExitStatus {
 public:
  // From a wait status as waitpid() reports it.
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }
  static ExitStatus exited(int code);
  static ExitStatus signaled(int signal);

  bool success() const;
  std::optional<int> code() const;    // the exit code, when the process exited
  std::optional<int> signal() const;  // the signal number, when a signal ended it
  bool core_dumped() const;
  int raw() const { return status_; }

  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  explicit ExitStatus(int status) : status_(status) {}
  int status_;
};

// "SIGKILL" for 9 and the other common signals; nullptr for the rest.
const char* signal_name(int signal);

enum class Stdio { Inherit, Null, Pipe };

struct Command {
  std::string program;  // a path, or a name looked up in PATH (the child's PATH when one is given)
  std::vector<std::string> args;  // without argv[0], which is `program`
  bool inherit_env = false;       // false: the child sees only `env`
  std::vector<std::pair<std::string, std::string>> env;  // set (over the inherited ones)
  std::vector<std::string> env_remove;  // removed from the inherited ones, before `env` is set
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Starts the child in a session of its own (setsid) instead of only a process group: it has no
  // controlling terminal, so an interactive shell cannot stop on terminal reads or writes.
  bool new_session = false;
  // Each pipe asked for holds this many bytes (or the most the system allows) before the child
  // starts; 0 leaves the system's default.
  int pipe_bytes = 0;
  // The child is killed (SIGKILL) as soon as this process ends, however it ends, SIGKILL included.
  // It is started from a thread of this library that lives as long as the process, since the
  // kernel ties the signal to the thread that started the child.
  bool end_with_parent = false;

  explicit Command(std::string program_) : program(std::move(program_)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& set_env(std::string key, std::string value) { env.emplace_back(std::move(key), std::move(value)); return *this; }
  Command& set_stdin(Stdio s) { stdin_mode = s; return *this; }
  Command& set_stdout(Stdio s) { stdout_mode = s; return *this; }
  Command& set_stderr(Stdio s) { stderr_mode = s; return *this; }
};

using Pipe = boost::asio::posix::stream_descriptor;

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Does not kill the child (use ProcessGroupGuard for that); reaps it if it already ended.
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the pipes asked for; each can be taken once.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the child to end and reaps it; later calls answer the same status. Safe to call
  // while other children are waited for, from any thread of a multi-threaded io_context.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // The status when it has ended (reaping it), else nullopt.
  Result<std::optional<ExitStatus>> try_wait();

  // Sends `signal` to the child (kill_group: to its whole process group). A child already reaped
  // is not signalled: its pid may belong to someone else by now.
  Result<void> kill(int signal);
  Result<void> kill_group(int signal);

 private:
  friend Result<Child> spawn(const boost::asio::any_io_executor&, const Command&);
  struct State;
  explicit Child(std::unique_ptr<State> state, pid_t pid);

  std::unique_ptr<State> state_;
  pid_t pid_ = -1;
};

// Starts `command` in a new process group (its pgid is its pid; with `new_session` also a new
// session), with default signal dispositions
// and an empty signal mask. Errors carry the OS error (a missing program: ENOENT).
Result<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command);

// Sizes the pipe `fd` to hold `bytes`, or the most an unprivileged process may ask for
// (/proc/sys/fs/pipe-max-size) when that is less. Anything that is not a pipe, and a pipe the
// system will not enlarge, is left as it is.
void size_pipe(int fd, int bytes);

// Makes the parent ignore SIGPIPE, so that writing to a closed pipe or socket fails with EPIPE
// instead of ending the program. Children still start with the default disposition.
void ignore_sigpipe();

// Kills a process group (SIGKILL) when destroyed, unless disarmed. Armed guards are also known
// process-wide, so a program ending on a signal can take its children with it.
class ProcessGroupGuard {
 public:
  ProcessGroupGuard() = default;
  explicit ProcessGroupGuard(pid_t pgid);
  ProcessGroupGuard(ProcessGroupGuard&& other) noexcept : pgid_(std::exchange(other.pgid_, -1)) {}
  ProcessGroupGuard& operator=(ProcessGroupGuard&& other) noexcept;
  ProcessGroupGuard(const ProcessGroupGuard&) = delete;
  ProcessGroupGuard& operator=(const ProcessGroupGuard&) = delete;
  ~ProcessGroupGuard();

  void disarm();
  bool armed() const { return pgid_ > 0; }

 private:
  pid_t pgid_ = -1;
};

// SIGKILLs every process group an armed guard holds (for a program about to end on a signal).
void kill_guarded_groups();

// Waits until the child that leads each armed guard's group has exited (reaped or not), or `grace`
// has passed; true when they all have. For a program ending on a signal that lets its children
// finish first.
boost::asio::awaitable<bool> guarded_groups_ended(std::chrono::milliseconds grace);

// Names a child's stdin pipe to end_inputs() for as long as it lives. It must not outlive the
// pipe's descriptor: release it before the pipe closes.
class InputEnd {
 public:
  explicit InputEnd(Pipe& pipe);
  InputEnd(const InputEnd&) = delete;
  InputEnd& operator=(const InputEnd&) = delete;
  ~InputEnd();

 private:
  int fd_;
};

// Gives every child named by an InputEnd the end of its input, as the program's own end would:
// each descriptor is pointed at /dev/null, so the pipe closes while the descriptor stays valid for
// its owner (whose later writes go nowhere). Safe from any thread.
void end_inputs();

}  // namespace base::process

template <>
struct fmt::formatter<base::process::ExitStatus> : fmt::formatter<std::string_view> {
  auto format(const base::process::ExitStatus& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
