/*
 * Starts child processes and follows them until they are reaped, and keeps process-wide registries
 * of groups to kill and stdin pipes to end. spawn() resolves the program, prepares stdio, argv and
 * environment, then starts the child with posix_spawn or, for end_with_parent, through fork_exec
 * on the Keeper's thread. The Child it returns holds pipes, pidfd and cached status in a State
 * whose mutex keeps reaping and signalling apart. The two registries have a mutex each and are
 * never destroyed, so they still work during static destruction.
 */
#include "base/process/process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <set>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"

extern char** environ;

namespace base::process {

namespace asio = boost::asio;

// ---- ExitStatus ----

ExitStatus ExitStatus::exited(int code) { return ExitStatus((code & 0xff) << 8); }
// A wait status holds the ending signal in its low seven bits and the exit code in bits 8 to 15:
// signaled(9) gives 0x0009, exited(3) gives 0x0300. The core-dump bit stays clear in both.
ExitStatus ExitStatus::signaled(int signal) { return ExitStatus(signal & 0x7f); }

// WIFEXITED comes first because a status of 0x0009 also has zero exit-code bits, yet a killed
// process did not succeed.
bool ExitStatus::success() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(status_) && WCOREDUMP(status_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {}", *s);
    if (const char* name = signal_name(*s)) out += fmt::format(" ({})", name);
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(status_)) return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(status_));
  return fmt::format("unrecognized wait status: {} {:#x}", status_, status_);
}

// Returns string literals, so the caller frees nothing. For a signal not listed, to_string() gets
// null and prints the bare number, as in "signal: 40".
const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// ---- Child ----

namespace {

// Sole owner of one descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is
// closed once, also on the early returns of spawn().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A failure (-1) is not fatal: spawn() then leaves State::pidfd empty and Child::wait() falls back
// to a blocking wait.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// Lives behind a unique_ptr, so the mutex, which cannot be moved, keeps its address when the Child
// moves.
struct Child::State {
  explicit State(const asio::any_io_executor& ex) : executor(ex) {}
  asio::any_io_executor executor;
  std::optional<Pipe> stdin_pipe, stdout_pipe, stderr_pipe;
  std::optional<asio::posix::stream_descriptor> pidfd;
  // Guards reaping: a pid must be waited for exactly once, and never signalled after.
  std::mutex mutex;
  // Empty until the child is reaped. Once it is set the kernel may reuse the pid, so reap()
  // answers from here and the kill methods refuse.
  std::optional<ExitStatus> status;

  // Reaps without blocking; the status when the child has ended.
  Result<std::optional<ExitStatus>> reap(pid_t pid) {
    // Held across both waitpid() and storing the status: otherwise kill() could run between the
    // two and signal a pid that was just freed. WNOHANG keeps the hold short.
    std::lock_guard lock(mutex);
    if (status) return status;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(Error::from_errno(errno).context("waiting for a child process"));
    // With WNOHANG, 0 means that the child is still running.
    if (r == 0) return std::optional<ExitStatus>{};
    status = ExitStatus::from_wait_status(raw);
    return status;
  }
};

Child::Child(std::unique_ptr<State> state, pid_t pid) : state_(std::move(state)), pid_(pid) {}
Child::Child(Child&& o) noexcept : state_(std::move(o.state_)), pid_(std::exchange(o.pid_, -1)) {}
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    state_ = std::move(o.state_);
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

// Makes one attempt that does not block; a running child is left running. A moved-from Child has
// no state and pid -1, so nothing is reaped for it.
Child::~Child() {
  if (state_ && pid_ > 0) (void)state_->reap(pid_);
}

// The exchange matters: moving out of an optional leaves it engaged with a moved-from pipe, and a
// second call would hand that out instead of nullopt.
std::optional<Pipe> Child::take_stdin() { return std::exchange(state_->stdin_pipe, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(state_->stdout_pipe, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(state_->stderr_pipe, std::nullopt); }

Result<std::optional<ExitStatus>> Child::try_wait() { return state_->reap(pid_); }

// The waits below only tell that the child ended; the status comes from reap() on the next turn of
// the loop. If another caller reaped it first, reap() returns the cached status.
asio::awaitable<Result<ExitStatus>> Child::wait() {
  for (;;) {
    auto reaped = state_->reap(pid_);
    if (!reaped) co_return std::unexpected(reaped.error());
    if (*reaped) co_return **reaped;
    if (state_->pidfd) {
      // The pidfd turns readable when the child ends.
      auto op = state_->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(op);
      // Cancellation leaves as an exception, while other wait errors come back in the Result.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return std::unexpected(Error::from_code(ec).context("waiting for a child process"));
    } else {
      // No pidfd (old kernel): a blocking wait on the blocking pool.
      pid_t pid = pid_;
      // WNOWAIT leaves the child unreaped, so collecting it stays with reap() under the mutex. The
      // return value is not looked at: if waitid fails because the child was reaped meanwhile, the
      // next reap() finds the cached status.
      auto op = base::async::spawn_blocking([pid] {
        int r;
        do {
          r = ::waitid(P_PID, static_cast<id_t>(pid), nullptr, WEXITED | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        return r;
      });
      co_await std::move(op);
    }
  }
}

Result<void> Child::kill(int signal) {
  // Keeps reap() out between the check and the signal. A child that ended but is unreaped still
  // holds its pid, so the signal cannot reach a stranger.
  std::lock_guard lock(state_->mutex);
  if (state_->status) return std::unexpected(Error::from_errno(ESRCH).context("signalling a child process"));
  if (::kill(pid_, signal) < 0) return std::unexpected(Error::from_errno(errno).context("signalling a child process"));
  return {};
}

Result<void> Child::kill_group(int signal) {
  std::lock_guard lock(state_->mutex);
  // While the leader is unreaped its pid cannot be reused, so the group id still names its group.
  if (state_->status) return std::unexpected(Error::from_errno(ESRCH).context("signalling a process group"));
  // Works because spawn() makes the child a group leader, so its pid is also the group id.
  if (::killpg(pid_, signal) < 0) return std::unexpected(Error::from_errno(errno).context("signalling a process group"));
  return {};
}

// ---- spawn ----

namespace {

std::optional<std::string> find_env(const std::vector<std::pair<std::string, std::string>>& env, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : env)
    if (k == key) found = v;  // the last setting wins
  return found;
}

// The program to execute: a name without '/' is looked up in the child's PATH when the command
// sets one, else in the parent's.
Result<std::string> resolve_program(const Command& command) {
  if (command.program.empty()) return std::unexpected(Error::from_errno(ENOENT));
  // Not checked here; a path that does not exist shows up as the error of the exec.
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string path;
  if (auto p = find_env(command.env, "PATH")) {
    path = *p;
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  int last_error = ENOENT;
  std::size_t start = 0;
  // The <= lets a trailing empty entry count: for "/bin:" (size 5) the first turn tries "/bin" and
  // sets start to 5, the second finds an empty entry and tries ".". An empty PATH likewise gives
  // one turn with ".".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command.program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Remembered over later misses, so a file that was found but may not be executed is reported
    // as EACCES rather than ENOENT.
    if (errno == EACCES) last_error = EACCES;
    start = end + 1;
  }
  return std::unexpected(Error::from_errno(last_error));
}

// The order decides the result: inherited entries first, then removals, then settings, so a name
// that is both removed and set ends up set.
std::vector<std::string> build_env(const Command& command) {
  std::vector<std::string> out;
  auto set = [&](const std::string& key, const std::string& value) {
    // The '=' belongs to the prefix so that setting PATH does not also erase a variable such as
    // PATH_EXTRA. Erasing first leaves one entry per key: A=1 followed by A=2 yields only A=2.
    std::string prefix = key + "=";
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
    out.push_back(prefix + value);
  };
  if (command.inherit_env) {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& name : command.env_remove) {
    std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
  }
  for (const auto& [k, v] : command.env) set(k, v);
  return out;
}

// Ties the destroy calls to scope, since spawn() returns early from many places after the init
// calls.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Error os_error(int err, std::string_view what) { return Error::from_errno(err).context(std::string(what)); }

// The thread that starts children which end with this process. The kernel signals a child when
// the thread that forked it ends, so that thread must live as long as the process: this one is
// never stopped and takes no signals.
class Keeper {
 public:
  static Keeper& instance() {
    static Keeper* keeper = new Keeper;  // never destroyed: its thread runs until the process ends
    return *keeper;
  }

  // Runs `job` on the keeper's thread and waits for it.
  void run(const std::function<void()>& job) {
    // The job may capture the caller's locals by reference because this call returns only after it
    // ran. Calling it from a job on the keeper's own thread would wait forever.
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    // Also rethrows here whatever the job threw, so an exception does not end the keeper's thread.
    done.get();
  }

 private:
  Keeper() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
      for (;;) {
        std::packaged_task<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          // Taken out under the lock but run after it is released, so other threads can queue jobs
          // meanwhile.
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// What the child of fork_exec does, prepared before the fork: after it only system calls run.
struct ForkPlan {
  // These pointers borrow from locals of spawn(), which stay alive because Keeper::run() blocks
  // until the fork is done.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // the descriptor to put in place; -1 inherits
  bool null_stdio[3] = {false, false, false};
  bool new_session = false;
  const char* cwd = nullptr;
};

// Sends the errno through the report pipe and ends without running exit handlers or flushing stdio
// buffers copied from the parent.
[[noreturn]] void child_failed(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Forks and executes the plan with PR_SET_PDEATHSIG set in the child; the child's errno when it
// could not start, else 0. Run on the keeper's thread, whose signals are all blocked.
int fork_exec(const ForkPlan& plan, pid_t& pid) {
  // Tells a started child from a failed one: a successful exec closes the write end through
  // O_CLOEXEC and the parent reads 0 bytes, while a failing step writes its errno first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return errno;
  // Read before the fork, so the child can compare it with getppid() and notice that it was
  // already handed to another parent.
  const pid_t parent = ::getpid();
  // Unlike fork(), _Fork() runs no pthread_atfork handlers, which might need locks that other
  // threads held at that moment.
  pid = ::_Fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    ::close(report[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report[1], errno);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    // Either branch makes the child the leader of a group whose id is its pid, which kill_group()
    // relies on.
    if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_failed(report[1], errno);
    for (int i = 0; i < 3; ++i) {
      int fd = plan.stdio[i];
      if (plan.null_stdio[i]) {
        fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_failed(report[1], errno);
      }
      if (fd < 0) continue;
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared by hand. For a different number, the copy made by dup2 has the flag clear.
      if (fd == i) {
        if (::fcntl(fd, F_SETFD, 0) < 0) child_failed(report[1], errno);
      } else if (::dup2(fd, i) < 0) {
        child_failed(report[1], errno);
      }
    }
    // Nothing but 0/1/2 reaches the program (the report pipe closes on exec).
    if (report[1] > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1] - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0U, 0U);
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_failed(report[1], errno);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    // Exec resets caught signals but keeps ignored ones, so SIGPIPE ignored by ignore_sigpipe()
    // would otherwise stay ignored in the program. This precedes the unblocking below, or a
    // pending signal could run one of the parent's handlers here. Signals that cannot be changed,
    // such as SIGKILL, just fail.
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    // Reached only when execve fails, since on success it does not return.
    child_failed(report[1], errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got = 0;
  // Blocks until the child has executed or failed. The parent's own write end had to be closed
  // first, or the end of file would never come.
  do got = ::read(report[0], &err, sizeof err);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The child reported an errno and is exiting, so it is reaped here; the caller gets no Child
  // that could do it.
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  return 0;
}

}  // namespace

Result<Child> spawn(const asio::any_io_executor& executor, const Command& command) {
  auto program = resolve_program(command);
  if (!program) return std::unexpected(std::move(program.error()));

  SpawnAttr sa;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A new session makes the child the leader of a new process group as well.
  short group_flag = command.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  int err = posix_spawnattr_setflags(&sa.attr, group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group with the child's own pid as its id. With new_session, setsid already
  // does this.
  if (!err && !command.new_session) err = posix_spawnattr_setpgroup(&sa.attr, 0);
  // Without these two calls the child would inherit the parent's ignored signals and the calling
  // thread's signal mask.
  if (!err) err = posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (!err) err = posix_spawnattr_setsigmask(&sa.attr, &none);
  if (err) return std::unexpected(Error::from_errno(err));

  // Parent ends are close-on-exec; the child ends are dup2'ed onto 0/1/2 (dup2 clears the flag)
  // and closed in the parent after the spawn.
  Fd parent_end[3], child_end[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(os_error(errno, "creating a pipe"));
      // Done before the child exists, so it never sees the default size. Setting it on one end
      // sizes the whole pipe.
      if (command.pipe_bytes > 0) size_pipe(fds[1], command.pipe_bytes);
      // fds[0] reads, fds[1] writes: the child reads stdin and writes stdout/stderr.
      if (i == 0) {
        child_end[i] = Fd(fds[0]);
        parent_end[i] = Fd(fds[1]);
      } else {
        parent_end[i] = Fd(fds[0]);
        child_end[i] = Fd(fds[1]);
      }
      // File actions run in the order they are added: stdio is put in place first, then everything
      // from 3 up is closed, then the directory changes. Stdio::Inherit adds no action.
      err = posix_spawn_file_actions_adddup2(&sa.actions, child_end[i].get(), i);
    } else if (modes[i] == Stdio::Null) {
      err = posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (err) return std::unexpected(Error::from_errno(err));
  }
  // Nothing but 0/1/2 reaches the child: sockets and files the library opened without
  // close-on-exec (Asio's sockets among them) would otherwise outlive this process in its children.
  err = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (err) return std::unexpected(Error::from_errno(err));
  if (command.cwd) {
    err = posix_spawn_file_actions_addchdir_np(&sa.actions, command.cwd->c_str());
    if (err) return std::unexpected(Error::from_errno(err));
  }

  std::vector<std::string> args;
  // argv[0] is the name as the caller gave it, not the path found by resolve_program().
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once args is complete: a later push_back could move the strings and
  // leave them dangling. The same holds for env and envp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = build_env(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (command.end_with_parent) {
    ForkPlan plan;
    plan.program = program->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    for (int i = 0; i < 3; ++i) {
      plan.stdio[i] = modes[i] == Stdio::Pipe ? child_end[i].get() : -1;
      plan.null_stdio[i] = modes[i] == Stdio::Null;
    }
    plan.new_session = command.new_session;
    plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
    Keeper::instance().run([&plan, &pid, &err] { err = fork_exec(plan, pid); });
  } else {
    err = ::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  }
  if (err) return std::unexpected(Error::from_errno(err));
  // The parent must drop its copies: while it held a write end of the child's stdout, reading that
  // pipe would never reach end of file.
  for (auto& c : child_end) c.reset();

  auto state = std::make_unique<Child::State>(executor);
  for (int i = 0; i < 3; ++i) {
    if (parent_end[i].get() < 0) continue;
    // release() passes ownership to the Pipe, so the Fd no longer closes this descriptor.
    Pipe pipe(executor, parent_end[i].release());
    (i == 0 ? state->stdin_pipe : i == 1 ? state->stdout_pipe : state->stderr_pipe).emplace(std::move(pipe));
  }
  // The child is not yet reaped, so the pid still names it even if it has already ended.
  int pidfd = pidfd_open(pid);
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd.emplace(executor, pidfd);
  }
  return Child(std::move(state), pid);
}

void size_pipe(int fd, int bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // An already larger pipe is left alone, so this never shrinks one.
  if (::fcntl(fd, F_GETPIPE_SZ) >= bytes) return;
  if (::fcntl(fd, F_SETPIPE_SZ, bytes) >= 0) return;
  const int limit = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
  if (limit < 0) return;
  // Zero-filled and read one byte short, so the text is terminated for strtol.
  char text[24] = {};
  const ssize_t n = ::read(limit, text, sizeof text - 1);
  ::close(limit);
  if (n <= 0) return;
  const long most = std::strtol(text, nullptr, 10);
  // If 4194304 bytes were refused and the limit is 1048576, this asks for 1048576. Being below
  // bytes, the value also fits an int.
  if (most > 0 && most < bytes) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(most));
}

// Process-wide, and replaces any SIGPIPE handler set before.
void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// ---- ProcessGroupGuard ----

namespace {

// A multiset, since two guards may hold the same group; it stays listed until both let go.
struct GuardedGroups {
  std::mutex mutex;
  std::multiset<pid_t> groups;
};

GuardedGroups& guarded() {
  static GuardedGroups* instance = new GuardedGroups;  // never destroyed: guards may outlive statics
  return *instance;
}

void enlist(pid_t pgid) {
  std::lock_guard lock(guarded().mutex);
  guarded().groups.insert(pgid);
}

void release(pid_t pgid, bool kill) {
  if (kill) ::killpg(pgid, SIGKILL);
  std::lock_guard lock(guarded().mutex);
  auto& groups = guarded().groups;
  // Erases one entry by iterator; erasing by value would also drop the entries of other guards on
  // the same group.
  if (auto it = groups.find(pgid); it != groups.end()) groups.erase(it);
}

}  // namespace

ProcessGroupGuard::ProcessGroupGuard(pid_t pgid) : pgid_(pgid) {
  if (armed()) enlist(pgid_);
}

// Kills the group held so far before taking over the other one. The taken group is already listed
// under the same id, so the registry needs no change for it.
ProcessGroupGuard& ProcessGroupGuard::operator=(ProcessGroupGuard&& other) noexcept {
  if (this != &other) {
    if (armed()) release(pgid_, true);
    pgid_ = std::exchange(other.pgid_, -1);
  }
  return *this;
}

ProcessGroupGuard::~ProcessGroupGuard() {
  if (armed()) release(pgid_, true);
}

// The group keeps running and leaves the registry; with pgid_ at -1 the destructor does nothing.
void ProcessGroupGuard::disarm() {
  if (armed()) release(pgid_, false);
  pgid_ = -1;
}

// Leaves the entries in place; each guard still removes its own.
void kill_guarded_groups() {
  std::lock_guard lock(guarded().mutex);
  for (pid_t pgid : guarded().groups) ::killpg(pgid, SIGKILL);
}

namespace {

// Whether the leader of a guarded group (the child that started it, whose pid is its id) has
// exited. Asked without reaping it: whoever owns the child reaps it when it gets to it.
bool leader_exited(pid_t pgid) {
  // Zeroed because waitid with WNOHANG also returns 0 for a running child, with si_pid 0. For
  // group 500, si_pid 0 means running and 500 means exited.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // reaped
  return info.si_pid == pgid;
}

}  // namespace

// Checks before it looks at the deadline, so a grace of 0 still gets one check, and with no armed
// guards the answer is true at once.
asio::awaitable<bool> guarded_groups_ended(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool ended = true;
    {
      // Scoped so that the lock is released before the co_await below; held across it, it would
      // block guards on other threads.
      std::lock_guard lock(guarded().mutex);
      for (pid_t pgid : guarded().groups) ended = ended && leader_exited(pgid);
    }
    if (ended) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // A program's last moments: looking again every few milliseconds costs nothing worth an event.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- InputEnd ----

namespace {

struct Inputs {
  std::mutex mutex;
  std::multiset<int> fds;
};

Inputs& inputs() {
  static Inputs* instance = new Inputs;  // never destroyed, like the guarded groups
  return *instance;
}

}  // namespace

// Records only the descriptor number and takes no ownership; the Pipe still closes it.
InputEnd::InputEnd(Pipe& pipe) : fd_(pipe.native_handle()) {
  std::lock_guard lock(inputs().mutex);
  inputs().fds.insert(fd_);
}

InputEnd::~InputEnd() {
  std::lock_guard lock(inputs().mutex);
  if (auto it = inputs().fds.find(fd_); it != inputs().fds.end()) inputs().fds.erase(it);
}

void end_inputs() {
  // Under the lock no InputEnd goes, so no descriptor named here has been closed (and reused).
  std::lock_guard lock(inputs().mutex);
  if (inputs().fds.empty()) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // dup3 swaps the descriptor in one step, so the number is never free for another thread's open
  // to take. The pipe's write end closes with it, and the child reads end of file once no other
  // writer is left.
  for (int fd : inputs().fds) (void)::dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

}  // namespace base::process
