// The hints after a failed flashing step: what the board's console and the file server together
// show about why it failed, as lines for standard error that each start with "hint: ".
//
// zelflash sees both sides of a download: the board's report on the console and the requests
// and transfers of its own file server (fileserver/journal.h). A download whose check ran out of
// time is judged from the server's records of that step: no request at all (the board cannot
// reach this computer: a cable, another network, a firewall dropping UDP port 69), requests only
// from another address or for another file, a transfer that stopped part way, or one that went
// through whole although the board's report did not show the size; and, beside that, requests of
// other addresses that filled the server's caps meanwhile. A failed ping of the address
// set-up gets its own hint. A download or a ping that U-Boot ended at once with its own error line
// is judged too, and the hint quotes that line. Other failures get none.
//
// hints() is a plain function of its arguments; giveHints() prints and logs them. Both run on the
// update's main thread.
#pragma once

#include <string>
#include <vector>

#include "fileserver/journal.h"
#include "flashing/flash_result.h"
#include "flashing/host.h"

namespace zel::flashing {

// The hint lines for the step `failed`, judged from `records`: the file server's records of the
// attempt (those requested before the failed step's batch began are passed over), and for a
// download from `crowded`, the requests the server refused or cut off under its caps since the
// step began (Journal::crowdingSince), which other addresses than the board's made: a device
// flooding the server. `windows` chooses the firewall advice that gives Windows' command. Empty
// when the step is not one the hints judge, or it neither ran out of time nor ended on the
// board's own error line.
[[nodiscard]] std::vector<std::string> hints(
    const FailedStep& failed, const std::vector<fileserver::TransferRecord>& records, bool windows,
    const std::vector<fileserver::CrowdCount>& crowded = {});

// Writes each line to host.err and to the log; nothing without host.err.
void giveHints(const Host& host, const std::vector<std::string>& lines);

}  // namespace zel::flashing
