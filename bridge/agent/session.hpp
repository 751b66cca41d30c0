#pragma once
// One agent session's output side, shared by stdio mode and the pool: the child's output read in
// batches, every line checked once in a single scanner pass, and each checked frame handed to the
// session's owner, which decides where it goes.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error/error.hpp"
#include "base/json/scanner.hpp"
#include "bridge/agent/lines.hpp"
#include "bridge/frame/frame.hpp"

namespace bridge::agent {

// What the owner of a session does with the child's output.
class OutputRoute {
 public:
  virtual ~OutputRoute() = default;
  // A line longer than a frame may be was skipped; reading goes on.
  virtual void oversized() = 0;
  // A UTF-8 line that is not a frame; false ends the reading.
  virtual bool malformed(std::string_view line, base::Error error) = 0;
  // One checked frame; `scanner` holds its spans until the next line. False ends the reading.
  virtual boost::asio::awaitable<bool> frame(std::string_view line, const base::json::Scanner& scanner,
                                             const frame::Envelope& envelope) = 0;
  // Every line of one read was routed; false ends the reading.
  virtual boost::asio::awaitable<bool> read_done() { co_return true; }
};

// How the reading of a session's output ended.
enum class OutputEnd { End, Stopped };

// Reads the child's output until it ends or the route stops it. A read error, and a line that is
// not UTF-8, end it with an error after the lines before it were routed.
boost::asio::awaitable<base::Result<OutputEnd>> read_output(LineReader& reader, OutputRoute& route);

}  // namespace bridge::agent
