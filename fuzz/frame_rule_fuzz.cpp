// One ACP frame as either side may send it: the reader and the frame rule never fail other than
// with an error, and an accepted frame survives a write and a second read unchanged. The one-pass
// scanner accepts exactly what the reader accepts, with the same error, records the member spans
// the member walk finds, and the one-pass frame check gives the frame rule's verdict and message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "bridge/frame/frame.hpp"

namespace {

bool same_span(const base::json::MemberSpan& a, const base::json::MemberSpan& b) {
  return a.key.data() == b.key.data() && a.key.size() == b.key.size() && a.value.data() == b.value.data() &&
         a.value.size() == b.value.size() && a.kind == b.kind && a.key_escaped == b.key_escaped &&
         a.value_escaped == b.value_escaped;
}

// The recorded members of an object at `level` (the top level's given as `recorded`, the deeper
// ones looked up by name) are those the walk finds, down to the scanner's three levels.
void same_as_walk(const base::json::Scanner& scanner, std::string_view object, std::size_t level,
                  std::span<const base::json::MemberSpan> recorded) {
  base::json::MemberWalk walk(object);
  std::size_t i = 0;
  while (auto m = walk.next()) {
    if (level == 1) {
      if (i >= recorded.size() || !same_span(recorded[i], *m)) std::abort();
    } else {
      const auto* found = scanner.nested_member(object, m->decoded_key());
      if ((found == nullptr) != (level > 3)) std::abort();
      // A repeated name finds its last member.
      if (found && found->value.data() == m->value.data() && !same_span(*found, *m)) std::abort();
    }
    ++i;
    if (m->kind == base::json::Kind::Object) same_as_walk(scanner, m->value, level + 1, {});
  }
  if (level == 1 && i != recorded.size()) std::abort();
}

void same_as_reader(std::string_view text) {
  base::json::ParseOptions options;
  options.max_depth = bridge::frame::kMaxDepth;
  static base::json::Scanner scanner = bridge::frame::frame_scanner();
  auto parsed = base::json::parse(text, options);
  auto scanned = scanner.scan(text);
  if (parsed.has_value() != scanned.has_value()) std::abort();
  if (!parsed && parsed.error().message != scanned.error().message) std::abort();
  if (scanner.accepts(text) != parsed.has_value()) std::abort();
  if (parsed && scanner.top().kind == base::json::Kind::Object) same_as_walk(scanner, scanner.top().text, 1, scanner.top().members);
  // And with the reader's own limits.
  static base::json::Scanner plain;
  auto plain_parsed = base::json::parse(text);
  auto plain_scanned = plain.scan(text);
  if (plain_parsed.has_value() != plain_scanned.has_value()) std::abort();
  if (!plain_parsed && plain_parsed.error().message != plain_scanned.error().message) std::abort();

  auto rule = bridge::frame::validate_frame(text);
  auto checked = bridge::frame::check_frame(scanner, text);
  if (rule.has_value() != checked.has_value()) std::abort();
  if (!rule && rule.error().report() != checked.error().report()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  same_as_reader(text);
  auto frame = bridge::frame::validate_frame(text);
  if (!frame) return 0;
  const std::string written = base::json::write_compact(*frame);
  auto again = bridge::frame::validate_frame(written);
  if (!again || !(*again == *frame) || base::json::write_compact(*again) != written) std::abort();
  return 0;
}
