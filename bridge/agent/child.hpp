#pragma once
// Starting an ACP agent child and writing to it. The child inherits the environment, working
// directory and stderr; its stdin and stdout are pipes owned by whoever started it, and it is never
// killed when its handle goes, only when the bridge itself ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/error/error.hpp"
#include "base/process/process.hpp"
#include "bridge/permission/broker.hpp"

namespace bridge::agent {

// The agent program and its arguments.
using AgentCommand = base::process::Command;

enum class AcpFrameDirection : std::uint8_t { ToAgent = 0, ToCaller = 1 };

struct ObservedAcpFrame {
  std::string frame;  // exactly as written, without the line end
  AcpFrameDirection direction;
};

// Reports the frames a transport writes, at the observer's pace. Cloned into each reporting task.
class AcpFrameObserver {
 public:
  explicit AcpFrameObserver(base::async::mpsc::Sender<ObservedAcpFrame> sender) : sender_(std::move(sender)) {}

  // Waits for room; "ACP frame observer closed" once the receiving side is gone.
  boost::asio::awaitable<base::Result<void>> observe(std::string_view frame, AcpFrameDirection direction) const;

 private:
  base::async::mpsc::Sender<ObservedAcpFrame> sender_;
};

// The one way an ACP agent child is started: stdin and stdout piped, stderr inherited.
base::Result<base::process::Child> spawn_acp_child(const boost::asio::any_io_executor& executor, AgentCommand command);

// The only writer of a child's stdin. Writes each item (one line, or whole lines joined by line
// feeds) and a line feed in one write, always taking a waiting settlement before a waiting item;
// ends when the frame queue is closed and drained (the pipe closes with `child_stdin`), or with
// the first write error. `frame_written`, when given, is told of each item once it is written.
boost::asio::awaitable<base::Result<void>> write_child(base::process::Pipe child_stdin,
                                                        base::async::mpsc::Receiver<std::string> frames,
                                                        base::async::mpsc::Receiver<permission::Settlement> settlements,
                                                        std::function<void(const std::string&)> frame_written = {});

}  // namespace bridge::agent
