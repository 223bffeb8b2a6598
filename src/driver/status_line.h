// The status line of an update's flashing attempts, at the bottom of the user's terminal: while
// the board downloads an image, the bytes of the file the file server has had acknowledged and
// the rate; while the board erases or writes its flash, what it does there and the seconds
// passed, with the longest the dialogue waits for it.
//
//   downloading 65536 of 184320 bytes (35%), 512.0 KiB/s: u-boot-kestrel-lede.bin
//   erasing flash (system image): 12 s, time-out 90 s
//   writing flash (bootloader): 3 s, time-out 30 s
//
// It exists only while standard error is a terminal (make() gives none otherwise), and draws
// through a Screen (base/screen.h), which takes it away before every line of the update and the
// file server and draws it again after. Made on the update's thread before the first attempt and
// destroyed after the last, before the console opens; its ticker redraws every 250 ms and is
// joined when it is destroyed, which also takes the line away. longWait() is the dialogue's
// Host::onLongWait; it may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/jthread.h"
#include "base/mutex.h"
#include "base/screen.h"
#include "fileserver/journal.h"
#include "flashing/long_wait.h"
#include "platform/terminal.h"

namespace zel::driver {

class StatusLine {
 public:
  // A status line over the transfers `journal` records from now on; none when standard error
  // is not a terminal. The terminal and the journal must outlive it.
  [[nodiscard]] static std::unique_ptr<StatusLine> make(platform::Terminal& terminal,
                                                        const fileserver::Journal& journal);

  StatusLine(platform::Terminal& terminal, const fileserver::Journal& journal);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // A long wait of the dialogue begins, or (nullopt) has ended.
  void longWait(const std::optional<flashing::LongWait>& wait);

 private:
  void redraw() REQUIRES(mu_);

  // Constant after construction.
  platform::Terminal& terminal_;
  const fileserver::Journal& journal_;
  const std::size_t mark_;  // the journal's records before this line's own

  Mutex mu_;  // also orders the redraws
  zel::ConditionVariableAny tick_;
  std::optional<flashing::LongWait> wait_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point began_ GUARDED_BY(mu_);  // when wait_ began

  Screen screen_;
  zel::JThread ticker_;  // last: joined before the screen goes
};

// The status at `now`: the long wait that began at `began`, if any; else the last of
// `transfers` from the board that is still running, or without one the last running one; else
// nothing (an empty text).
[[nodiscard]] std::string statusText(const std::vector<fileserver::TransferRecord>& transfers,
                                     const std::optional<flashing::LongWait>& wait,
                                     std::chrono::steady_clock::time_point began,
                                     std::chrono::steady_clock::time_point now);

}  // namespace zel::driver
