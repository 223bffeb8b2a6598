// What a flashing attempt needs of the host beside the board's session.
#pragma once

#include <functional>
#include <optional>

#include "base/output.h"
#include "fileserver/journal.h"
#include "flashing/long_wait.h"
#include "platform/network.h"
#include "platform/pace.h"

namespace zel::flashing {

// Where the progress lines go, the interfaces that discovery lists, and the pace of the
// dialogue's pauses and time-outs (the product's unless a test runs faster). The hints after a
// failed step (flashing/diagnosis.h) go to `err`, judged from what the file server's `journal`
// saw; without `err` no hint is given, and without `journal` none about a download. The
// referenced objects belong to the caller.
struct Host {
  Output& out;
  platform::NetworkInterfaces& interfaces;
  platform::Pace pace;
  Output* err = nullptr;
  const fileserver::Journal* journal = nullptr;
  bool windows = false;  // this computer runs Windows: the hints give its firewall command
  // Told on the update's thread when one of the dialogue's long waits begins (flashing/
  // long_wait.h), and with nullopt when it has ended, passed or failed; may be empty.
  std::function<void(const std::optional<LongWait>&)> onLongWait;
  // Asked after a failed attempt whether the board's serial port has gone from the system's
  // list (the cable pulled): no attempt can follow then. May be empty.
  std::function<bool()> portGone;
};

}  // namespace zel::flashing
