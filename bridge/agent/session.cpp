#include "bridge/agent/session.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include "base/text/text.hpp"

namespace bridge::agent {

namespace asio = boost::asio;

asio::awaitable<base::Result<OutputEnd>> read_output(LineReader& reader, OutputRoute& route) {
  auto scanner = frame::frame_scanner();
  std::vector<std::string_view> lines;
  for (;;) {
    auto batch = co_await reader.next_lines(lines);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (*batch == LineReader::Batch::End) co_return OutputEnd::End;
    if (*batch == LineReader::Batch::Woken) continue;
    for (std::string_view line : lines) {
      if (LineReader::is_oversized(line)) {
        route.oversized();
        continue;
      }
      auto checked = frame::check_frame(scanner, line);
      if (!checked) {
        if (!base::text::is_valid_utf8(line)) co_return base::fail("stream did not contain valid UTF-8");
        if (!route.malformed(line, std::move(checked.error()))) co_return OutputEnd::Stopped;
        continue;
      }
      if (!co_await route.frame(line, scanner, *checked)) co_return OutputEnd::Stopped;
    }
    if (!co_await route.read_done()) co_return OutputEnd::Stopped;
  }
}

}  // namespace bridge::agent
