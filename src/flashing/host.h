// What a flashing attempt needs of the host beside the board's session.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/output.h"
#include "fileserver/journal.h"
#include "flashing/flash_map.h"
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
  bool windows = false;  // this computer runs Windows (platform::System): the hints give its
                         // firewall command
  // Told on the update's thread when one of the dialogue's long waits begins (flashing/
  // long_wait.h), and with nullopt when it has ended, passed or failed; may be empty.
  std::function<void(const std::optional<LongWait>&)> onLongWait;
  // The board's flash map; null: the product's board (kBoardFlash).
  const FlashMap* flashMap = nullptr;
  // Told on the update's thread with the new board address each time discovery moves the
  // addresses on (movedBoardAddress()); may be empty. The driver tells the file server, which
  // serves the board first.
  std::function<void(const std::string& boardIp)> onBoardAddress;
  // Asked after a failed attempt whether the board's serial port has gone from the system's
  // list (the cable pulled): no attempt can follow then. May be empty.
  std::function<bool()> portGone;
};

// Tells host.onBoardAddress, if any, that the board's address is now `boardIp`.
inline void movedBoardAddress(const Host& host, const std::string& boardIp) {
  if (host.onBoardAddress) {
    host.onBoardAddress(boardIp);
  }
}

}  // namespace zel::flashing
