// The agent session's two loops: its output read in batches and checked line by line for the
// owner's route, its input written settlements first, a batch at a time.
#include "bridge/agent/session.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/select.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"

namespace bridge::agent {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;

namespace {

constexpr std::string_view kPermissionTarget = "vrell_acp::permission";
// Queue items joined into one write at most: two buffers each stay within one writev.
constexpr std::size_t kItemsPerWrite = 32;
constexpr char kFeed = '\n';
// An item at least this long is written in slices of this size when its memory goes back behind it.
constexpr std::size_t kReleasedSlice = 1024 * 1024;

asio::awaitable<base::Result<void>> write_settlement(base::process::Pipe& pipe, const permission::Settlement& settlement,
                                                     InputHooks& hooks) {
  const std::array<asio::const_buffer, 2> parts{asio::buffer(settlement.frame), asio::buffer(&kFeed, 1)};
  auto written = co_await write_whole(pipe, parts);
  if (!written) {
    base::log::error(kPermissionTarget, "Permission settlement write failed", {{"resolution", settlement.resolution}});
    co_return written;
  }
  if (hooks.settled) hooks.settled(settlement);
  base::log::info(kPermissionTarget, "Permission settlement written to native pipe",
                  {{"resolution", settlement.resolution}});
  co_return written;
}

// Writes a long item and its line feed a slice at a time, giving each slice's pages back once written.
asio::awaitable<base::Result<void>> write_releasing(base::process::Pipe& pipe, std::string& item) {
  for (std::size_t done = 0; done < item.size();) {
    const std::size_t step = std::min(kReleasedSlice, item.size() - done);
    const asio::const_buffer slice = asio::buffer(item.data() + done, step);
    if (auto written = co_await write_whole(pipe, std::span(&slice, 1)); !written) co_return written;
    release_pages(item.data(), item.data() + done + step);
    done += step;
  }
  const asio::const_buffer feed = asio::buffer(&kFeed, 1);
  co_return co_await write_whole(pipe, std::span(&feed, 1));
}

// Writes `first` and the items already waiting behind it, each with its line feed, in one write;
// where written text is given back, a long item ends the batch and goes out on its own after it.
asio::awaitable<base::Result<void>> write_items(base::process::Pipe& pipe, std::string first,
                                                mpsc::Receiver<std::string>& frames, InputHooks* hooks) {
  const bool releasing = hooks && hooks->release_written;
  auto released = [releasing](const std::string& item) { return releasing && item.size() >= kReleasedSlice; };
  std::vector<std::string> items;
  items.push_back(std::move(first));
  while (items.size() < kItemsPerWrite && !released(items.back())) {
    auto next = frames.try_recv();
    if (!next) break;
    items.push_back(std::move(*next));
  }
  const std::size_t together = released(items.back()) ? items.size() - 1 : items.size();
  std::vector<asio::const_buffer> parts;
  parts.reserve(together * 2);
  for (std::size_t i = 0; i < together; ++i) {
    parts.push_back(asio::buffer(items[i]));
    parts.push_back(asio::buffer(&kFeed, 1));
  }
  base::Result<void> written;
  if (!parts.empty()) written = co_await write_whole(pipe, parts);
  if (written && together < items.size()) written = co_await write_releasing(pipe, items.back());
  if (!written) co_return written;
  if (hooks && hooks->frame_written)
    for (const std::string& item : items) hooks->frame_written(item);
  co_return written;
}

bool stopping(const InputHooks& hooks) { return hooks.stop && hooks.stop->borrow(); }

}  // namespace

asio::awaitable<base::Result<LineReader::Batch>> read_batch(LineReader& reader, std::vector<std::string_view>& lines,
                                                             ReadWake& wake) {
  auto state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot own = state.slot();
  if (own.is_connected()) own.assign([&wake](asio::cancellation_type type) { wake.signal.emit(type); });
  wake.reading = true;
  auto batch = co_await reader.next_lines(lines, wake.signal.slot());
  wake.reading = false;
  if (own.is_connected()) own.clear();
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return batch;
}

asio::awaitable<base::Result<OutputEnd>> read_output(LineReader& reader, OutputRoute& route, ReadWake* wake) {
  auto scanner = frame::frame_scanner();
  std::vector<std::string_view> lines;
  ReadWake own;
  ReadWake& woken = wake ? *wake : own;
  for (;;) {
    if (!co_await route.before_read()) co_return OutputEnd::Stopped;
    auto batch = co_await read_batch(reader, lines, woken);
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
      // Most frames are routed without a wait, so without a coroutine of their own.
      const OutputRoute::Routed routed = route.frame(line, scanner, *checked);
      if (routed == OutputRoute::Routed::Stop) co_return OutputEnd::Stopped;
      if (routed == OutputRoute::Routed::Pending && !co_await route.pending()) co_return OutputEnd::Stopped;
    }
    if (!co_await route.read_done()) co_return OutputEnd::Stopped;
  }
}

asio::awaitable<base::Result<void>> write_input(base::process::Pipe& pipe, mpsc::Receiver<std::string>& frames,
                                                mpsc::Receiver<permission::Settlement>& settlements, InputHooks& hooks) {
  bool settling = true;
  // Without a stop its branch stays out of the select; the idle flag only fills the place.
  auto idle = base::async::watch::make<bool>(false);
  base::async::watch::Receiver<bool>& stop = hooks.stop ? *hooks.stop : idle.second;
  // Every settlement waiting now is written; false once one fails.
  auto settle_waiting = [&]() -> asio::awaitable<base::Result<void>> {
    while (settling) {
      auto settlement = settlements.try_recv();
      if (!settlement) {
        if (settlement.error() == mpsc::TryRecvError::Disconnected) settling = false;
        break;
      }
      if (auto written = co_await write_settlement(pipe, *settlement, hooks); !written) co_return written;
    }
    co_return base::Result<void>{};
  };
  for (;;) {
    // Settlements overtake frames that are already queued.
    if (auto settled = co_await settle_waiting(); !settled) co_return settled;
    if (stopping(hooks)) co_return base::Result<void>{};
    if (auto frame = frames.try_recv()) {
      if (auto written = co_await write_items(pipe, std::move(*frame), frames, &hooks); !written) co_return written;
      continue;
    } else if (frame.error() == mpsc::TryRecvError::Disconnected) {
      co_return base::Result<void>{};
    }

    auto next = co_await base::async::select(base::async::when(settling, settlements),
                                             base::async::when(hooks.stop.has_value(), stop), frames);
    if (next.index() == 0) {
      if (!std::get<0>(next)) settling = false;
      else if (auto written = co_await write_settlement(pipe, *std::get<0>(next), hooks); !written) co_return written;
      continue;
    }
    // A change of the stop flag is looked at at the top.
    if (next.index() == 1) continue;
    std::optional<std::string> frame = std::move(std::get<2>(next));
    // A closed frame queue ends the writer only once no settlement is waiting: back to the top.
    if (!frame) continue;
    // A settlement that came with it still goes first, whichever of the two the select saw.
    if (auto settled = co_await settle_waiting(); !settled) co_return settled;
    if (auto written = co_await write_items(pipe, std::move(*frame), frames, &hooks); !written) co_return written;
  }
}

asio::awaitable<base::Result<void>> write_waiting(base::process::Pipe& pipe, mpsc::Receiver<std::string>& frames) {
  while (auto frame = frames.try_recv()) {
    if (auto written = co_await write_items(pipe, std::move(*frame), frames, nullptr); !written) co_return written;
  }
  co_return base::Result<void>{};
}

}  // namespace bridge::agent
