// The runner's control frames: its own reader keeps repeated members so that it can refuse them,
// and must accept only text that the shared reader accepts too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json/json.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/protocol/json_text.hpp"

namespace {

// Nesting the runner's reader refuses at this depth; the shared reader is asked for more.
constexpr std::size_t kDepth = 128;

void must_accept(std::string_view text, const char* what) {
  auto shared = base::json::parse(text, {.max_depth = kDepth + 1, .reject_duplicates = false});
  if (shared) return;
  std::fprintf(stderr, "%s accepted what the shared reader refuses: %s\n", what, shared.error().message.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runner::protocol::JsonText reader(text, kDepth);
  if (auto value = reader.value(); value && reader.finish()) must_accept(text, "the control reader");
  // Members a command does not read may repeat (they are ignored); the ones it reads are checked
  // for repeats by the command's own tests.
  if (runner::protocol::BackendEvent::parse(text)) must_accept(text, "the command parser");
  return 0;
}
