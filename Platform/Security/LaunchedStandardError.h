// Standard error across a privileged launch. Until the tool runs as root,
// the launcher's standard error is a file in memory: the launcher says there
// why it refused (nobody to ask, no authority, not authorized), which its
// exit status alone does not tell. Once the tool runs, the caller hands it
// its own standard error over the channel, so the tool's messages go where
// they always went.
#pragma once
#include <string>

namespace Platform::Security {

// A memory file for the launcher's standard error, never on descriptors
// 0 to 2 (close-on-exec); -1 when none can be made (nothing is captured).
int CreateLauncherOutput();

// What the launcher wrote (the first 64 KiB), passed on to this process's
// standard error when it has one; output is closed and set to -1, so a
// second call answers nothing.
std::string TakeLauncherOutput(int &output, bool haveStandardError);

// The caller's side: sends its standard error (/dev/null without one) on
// the channel as one descriptor message.
bool SendStandardError(int channel, bool haveStandardError);

// The tool's side: receives that descriptor and makes it standard error;
// without one, standard error stays as it is.
void ReceiveStandardError(int channel);

}  // namespace Platform::Security
