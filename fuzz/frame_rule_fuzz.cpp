// One ACP frame as either side may send it: the reader and the frame rule never fail other than
// with an error, and an accepted frame survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.hpp"
#include "bridge/frame/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = bridge::frame::validate_frame(text);
  if (!frame) return 0;
  const std::string written = base::json::write_compact(*frame);
  auto again = bridge::frame::validate_frame(written);
  if (!again || !(*again == *frame) || base::json::write_compact(*again) != written) std::abort();
  return 0;
}
