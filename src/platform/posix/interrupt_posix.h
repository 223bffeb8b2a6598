// What the POSIX interruption handler (interrupt_posix.cpp) is told by the process and terminal
// layers: the children that run, the saved modes of terminals in raw mode, and when a child is
// being started.
//
// The calls are cheap, lock-free and safe from any thread, and they record whether or not
// handleInterruptions() was called; without it nothing reads what they record.
//
// Internal to platform/.
#pragma once

#include <sys/types.h>
#include <termios.h>

namespace zel::platform::interruption {

// Records the running child `pid`, which an interruption kills and waits for, until
// removeChild() with the returned slot. Remove a child before reaping it, while its id cannot
// have gone to another process.
[[nodiscard]] int addChild(pid_t pid);
void removeChild(int slot);

// Held from just before a child is made until addChild() has recorded it: an interruption in
// between is carried out by this thread when the object goes, so that the new child is killed
// too.
class StartingChild {
 public:
  StartingChild();
  ~StartingChild();
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;
};

// Records `saved`, the mode of the terminal `fd` from before raw mode, which an interruption
// sets back, until removeSavedMode() with the returned slot. Record it before raw mode is set,
// and remove it after the mode has been set back.
[[nodiscard]] int addSavedMode(int fd, const termios& saved);
void removeSavedMode(int slot);

}  // namespace zel::platform::interruption
