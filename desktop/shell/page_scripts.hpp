#pragma once
// Scripts the shell injects at document start: the IPC bridge, and the page halves of the
// notification and opener plugins.

namespace desktop::shell {

extern const char* const kIpcScript;
extern const char* const kNotificationScript;
extern const char* const kOpenerScript;

}  // namespace desktop::shell
