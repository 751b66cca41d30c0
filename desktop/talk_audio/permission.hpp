#pragma once
// Microphone permission. This platform has no per-application microphone permission, so the
// microphone reads as authorised; tests can deny it.

namespace desktop::talk_audio {

bool microphone_denied();
// Test hook: makes microphone_denied() answer `denied`.
void set_microphone_denied_for_testing(bool denied);

}  // namespace desktop::talk_audio
