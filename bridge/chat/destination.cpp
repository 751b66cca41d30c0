// The chat turn's file destination.

#include "bridge/chat/destination.hpp"

namespace bridge::chat {

Result<void> FileDestination::validate_binding(std::string_view native) const {
  if (native != native_) return fail("Attachment native binding mismatch");
  return {};
}

}  // namespace bridge::chat
