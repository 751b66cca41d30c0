#include "bridge/agent/child.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/select.hpp"
#include "base/log/log.hpp"
#include "bridge/agent/lines.hpp"
#include "bridge/agent/session.hpp"

namespace bridge::agent {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;

asio::awaitable<base::Result<void>> AcpFrameObserver::observe(std::string_view frame, AcpFrameDirection direction) const {
  auto sender = sender_;
  ObservedAcpFrame observed{std::string(frame), direction};
  auto sent = co_await sender.send(std::move(observed));
  if (!sent) co_return base::fail("ACP frame observer closed");
  co_return base::Result<void>{};
}

base::Result<base::process::Child> spawn_acp_child(const asio::any_io_executor& executor, AgentCommand command) {
  command.inherit_env = true;
  command.cwd.reset();
  command.stdin_mode = base::process::Stdio::Pipe;
  command.stdout_mode = base::process::Stdio::Pipe;
  command.stderr_mode = base::process::Stdio::Inherit;
  // However the bridge ends, its agents end with it: a supervisor's SIGKILL leaves no orphan.
  command.end_with_parent = true;
  auto child = base::process::spawn(executor, command);
  if (!child) return base::fail("spawn ACP child process", std::move(child.error()));
  return child;
}

asio::awaitable<base::Result<void>> write_child(base::process::Pipe child_stdin, mpsc::Receiver<std::string> frames,
                                                mpsc::Receiver<permission::Settlement> settlements,
                                                std::function<void(const std::string&)> frame_written) {
  // A program ending on a signal gives the agent the end of its input before anything else.
  base::process::InputEnd input_end(child_stdin);
  InputHooks hooks;
  hooks.release_written = true;
  if (frame_written) hooks.frame_written = std::move(frame_written);
  co_return co_await write_input(child_stdin, frames, settlements, hooks);
}

}  // namespace bridge::agent
