/*
 * Answers from one process-wide atomic flag, false until a test sets it, so any thread may ask.
 */
#include "desktop/talk_audio/permission.hpp"

#include <atomic>

namespace desktop::talk_audio {

namespace {
std::atomic<bool> denied_for_testing{false};
}

bool microphone_denied() { return denied_for_testing.load(); }
void set_microphone_denied_for_testing(bool denied) { denied_for_testing.store(denied); }

}  // namespace desktop::talk_audio
