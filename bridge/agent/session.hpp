#pragma once
// One agent session, shared by stdio mode and the pool. Its output: read in batches, every line
// checked once in a single scanner pass, each checked frame handed to the session's owner, which
// decides where it goes. Its input: settlements before frames, the frames waiting together in one
// write; the owner supplies what ends it and what follows (its close).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/async/channel.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/json/scanner.hpp"
#include "base/process/process.hpp"
#include "bridge/agent/lines.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/permission/broker.hpp"

namespace bridge::agent {

// What the owner of a session does with the child's output.
class OutputRoute {
 public:
  virtual ~OutputRoute() = default;
  // A line longer than a frame may be was skipped; reading goes on.
  virtual void oversized() = 0;
  // A UTF-8 line that is not a frame; false ends the reading.
  virtual bool malformed(std::string_view line, base::Error error) = 0;
  enum class Routed { Next, Stop, Pending };
  // One checked frame; `scanner` holds its spans until the next line. Pending: the owner has more
  // to do for it that waits, which `pending` does before the next line is looked at.
  virtual Routed frame(std::string_view line, const base::json::Scanner& scanner, const frame::Envelope& envelope) = 0;
  // What waits of the frame routed last; false ends the reading.
  virtual boost::asio::awaitable<bool> pending() { co_return true; }
  // Every line of one read was routed; false ends the reading.
  virtual boost::asio::awaitable<bool> read_done() { co_return true; }
  // Before each read, and again after a woken one; false ends the reading.
  virtual boost::asio::awaitable<bool> before_read() { co_return true; }
};

// Ends a read in flight early, nothing lost, so that the owner can write something of its own
// between two reads: `reading` holds while a read waits on `signal`.
struct ReadWake {
  boost::asio::cancellation_signal signal;
  bool reading = false;

  // Wakes the read in flight, if any.
  void wake() {
    if (!reading) return;
    reading = false;
    signal.emit(boost::asio::cancellation_type::total);
  }
};

// One batch of `reader`'s lines (LineReader::next_lines). The wake ends the read early, and so
// does the task's own cancellation, which the read bound to the wake would otherwise not see.
boost::asio::awaitable<base::Result<LineReader::Batch>> read_batch(LineReader& reader,
                                                                   std::vector<std::string_view>& lines,
                                                                   ReadWake& wake);

// How the reading of a session's output ended.
enum class OutputEnd { End, Stopped };

// Reads the child's output until it ends or the route stops it. A read error, and a line that is
// not UTF-8, end it with an error after the lines before it were routed.
boost::asio::awaitable<base::Result<OutputEnd>> read_output(LineReader& reader, OutputRoute& route,
                                                            ReadWake* wake = nullptr);

// What the owner of a session is told of its input, and what else ends it.
struct InputHooks {
  // Each queue item once written (stdio: its byte budget; the pool: the answers it carried).
  std::function<void(const std::string&)> frame_written;
  // Each settlement once written, before its log record.
  std::function<void(const permission::Settlement&)> settled;
  // Ends the writing once it holds true (the pool's retirement), what is queued left queued.
  std::optional<base::async::watch::Receiver<bool>> stop;
  // No item's text is read once written (stdio): a long item goes out a slice at a time and each
  // slice's memory is given back behind it, instead of the whole text staying until its end.
  bool release_written = false;
};

// The child's input: a waiting settlement always before the next frames, and every queue item
// already waiting written in one write (each item one line, or whole lines joined by line feeds;
// the last line feed is the writer's). Ends once the frame queue is closed and drained, `stop`
// holds, or a write fails.
boost::asio::awaitable<base::Result<void>> write_input(base::process::Pipe& pipe,
                                                       base::async::mpsc::Receiver<std::string>& frames,
                                                       base::async::mpsc::Receiver<permission::Settlement>& settlements,
                                                       InputHooks& hooks);

// Writes the queue items waiting now, in one write; the close of a session that still owes them.
boost::asio::awaitable<base::Result<void>> write_waiting(base::process::Pipe& pipe,
                                                         base::async::mpsc::Receiver<std::string>& frames);

}  // namespace bridge::agent
