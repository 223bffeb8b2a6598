// One read transfer on the wire, from its own UDP port, in the thread the server started for it.
//
// runReadTransfer() opens a new port chosen by the system, calls the read handler with the
// transfer handle, and closes the port; the handler's sendFrom() negotiates the options, sends
// the OACK and the DATA blocks, and waits and retransmits. A stop request on `stop` cuts the
// transfer off at once, without an ERROR packet. The transfer writes its progress and its end
// into `entry`, the journal record the server made for the request.
#pragma once

#include <stop_token>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "fileserver/journal.h"
#include "fileserver/packet.h"
#include "fileserver/transfer.h"

namespace zel::fileserver {

void runReadTransfer(const Settings& settings, const ReadHandler& handler, const Request& request,
                     const asio::ip::udp::endpoint& client, std::stop_token stop,
                     const JournalEntry& entry = {});

// Opens `socket` on a new port chosen by the system, on all local addresses of `protocol`
// (IPv4-mapped clients included for IPv6): the port of one transfer.
[[nodiscard]] asio::error_code openTransferPort(asio::ip::udp::socket& socket,
                                                const asio::ip::udp& protocol);

// The text of the ERROR packet that answers a write request.
inline constexpr std::string_view kNoWriteRequests = "server does not support write requests";

}  // namespace zel::fileserver
