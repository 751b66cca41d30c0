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

namespace bridge::agent {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;

namespace {

constexpr std::string_view kPermissionTarget = "vrell_acp::permission";

asio::awaitable<base::Result<void>> write_line(base::process::Pipe& pipe, std::string_view text) {
  static constexpr char kNewline = '\n';
  std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::buffer(&kNewline, 1)};
  co_return co_await write_whole(pipe, buffers);
}

asio::awaitable<base::Result<void>> write_settlement(base::process::Pipe& pipe, const permission::Settlement& settlement) {
  auto written = co_await write_line(pipe, settlement.frame);
  if (!written) {
    base::log::error(kPermissionTarget, "Permission settlement write failed", {{"resolution", settlement.resolution}});
    co_return written;
  }
  base::log::info(kPermissionTarget, "Permission settlement written to native pipe",
                  {{"resolution", settlement.resolution}});
  co_return written;
}

}  // namespace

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
  auto child = base::process::spawn(executor, command);
  if (!child) return base::fail("spawn ACP child process", std::move(child.error()));
  return child;
}

asio::awaitable<base::Result<void>> write_child(base::process::Pipe child_stdin, mpsc::Receiver<std::string> frames,
                                                mpsc::Receiver<permission::Settlement> settlements,
                                                std::function<void(std::size_t)> frame_written) {
  bool settlements_open = true;
  for (;;) {
    // Settlements overtake frames that are already queued.
    if (settlements_open) {
      auto settlement = settlements.try_recv();
      if (settlement) {
        if (auto written = co_await write_settlement(child_stdin, *settlement); !written) co_return written;
        continue;
      }
      if (settlement.error() == mpsc::TryRecvError::Disconnected) settlements_open = false;
    }
    if (auto frame = frames.try_recv()) {
      if (auto written = co_await write_line(child_stdin, *frame); !written) co_return written;
      if (frame_written) frame_written(frame->size());
      continue;
    } else if (frame.error() == mpsc::TryRecvError::Disconnected) {
      co_return base::Result<void>{};
    }

    auto next = co_await base::async::select(base::async::when(settlements_open, settlements), frames);
    if (next.index() == 0) {
      auto& settlement = std::get<0>(next);
      if (!settlement) {
        settlements_open = false;
        continue;
      }
      if (auto written = co_await write_settlement(child_stdin, *settlement); !written) co_return written;
    } else {
      auto& frame = std::get<1>(next);
      // A closed frame queue ends the writer only once no settlement is waiting: back to the top.
      if (!frame) continue;
      // A settlement that came with it still goes first, whichever of the two the select saw.
      while (settlements_open) {
        auto settlement = settlements.try_recv();
        if (!settlement) break;
        if (auto written = co_await write_settlement(child_stdin, *settlement); !written) co_return written;
      }
      if (auto written = co_await write_line(child_stdin, *frame); !written) co_return written;
      if (frame_written) frame_written(frame->size());
    }
  }
}

}  // namespace bridge::agent
