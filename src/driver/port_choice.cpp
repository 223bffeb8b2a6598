#include "driver/port_choice.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "driver/board.h"

namespace zel::driver {
namespace {

bool isBoard(const platform::PortInfo& port) {
  return port.usb && acceptedBoardIds(port.vendorId, port.productId);
}

void listPort(Output& out, const platform::PortInfo& port) {
  out.print("Found port: {}\n", port.name);
  out.print("USB ID     {}:{}\n", port.vendorId, port.productId);
  out.print("USB serial {}\n", port.serialNumber);
}

// "COM1 (not USB), COM5 (USB ID 7f5b:8c21)".
std::string portsSeen(const std::vector<platform::PortInfo>& ports) {
  std::string seen;
  for (const platform::PortInfo& port : ports) {
    seen += seen.empty() ? "" : ", ";
    seen += port.usb ? fmt::format("{} (USB ID {}:{})", port.name, port.vendorId, port.productId)
                     : fmt::format("{} (not USB)", port.name);
  }
  return seen;
}

// The failure when no port is the board's: what was seen, what is looked for, what to check.
Error noBoard(const std::vector<platform::PortInfo>& ports, const std::string& boardName,
              const platform::Advice& advice) {
  return Error::plain(fmt::format(
      "No serial port suitable for updating {}\n"
      "The serial ports here: {}.\n"
      "A {} board's port has the USB ID {}.\n"
      "Check that the board is connected by a USB data cable (a charge-only cable shows no "
      "port) and has power{}.",
      boardName, portsSeen(ports), boardName, acceptedBoardIdsText(), advice.serialPortCheck));
}

}  // namespace

std::expected<std::optional<platform::PortInfo>, Error> chooseBoardPort(
    platform::SerialPorts& ports, Output& out, const std::string& boardName,
    const std::string& wanted, const platform::Advice& advice) {
  auto list = ports.detailedList();
  if (!list) {
    return std::unexpected(list.error());
  }
  if (list->empty()) {
    out.line("No serial ports found!");
    return std::nullopt;
  }
  std::vector<const platform::PortInfo*> boards;
  for (const platform::PortInfo& port : *list) {
    if (isBoard(port)) {
      boards.push_back(&port);
    }
  }
  // The board asked for by its port's name or its USB serial number, else the first.
  const platform::PortInfo* chosen = boards.empty() ? nullptr : boards.front();
  if (!wanted.empty()) {
    const auto named = std::ranges::find_if(*list, [&](const platform::PortInfo& p) {
      return p.name == wanted || (p.usb && !p.serialNumber.empty() && p.serialNumber == wanted);
    });
    if (named == list->end()) {
      return fail(fmt::format(
          "No serial port {} (-port names a port or a USB serial number); the serial ports "
          "here: {}",
          wanted, portsSeen(*list)));
    }
    if (!isBoard(*named)) {
      return fail(fmt::format(
          "The serial port {} is not a {} board's: {}; a {} board's port has "
          "the USB ID {}",
          named->name, boardName, portsSeen({*named}), boardName, acceptedBoardIdsText()));
    }
    chosen = &*named;
  }
  if (chosen == nullptr) {
    for (const platform::PortInfo& port : *list) {
      if (port.usb) {
        listPort(out, port);
      }
    }
    return std::unexpected(noBoard(*list, boardName, advice));
  }
  for (const platform::PortInfo& port : *list) {
    if (&port == chosen) {
      break;
    }
    if (port.usb && (wanted.empty() || !isBoard(port))) {
      listPort(out, port);
    }
  }
  listPort(out, *chosen);
  out.line("Using it");
  // Several boards plugged in, none asked for: the others, and how to take another.
  if (wanted.empty() && boards.size() > 1) {
    for (const platform::PortInfo* other : boards) {
      if (other != chosen) {
        listPort(out, *other);
      }
    }
    const platform::PortInfo& next = *boards[1];
    out.line(fmt::format(
        "{} {} boards are plugged in; zelflash updates the one on {}{}. To update another, "
        "name its port or its USB serial number: zelflash -port {}",
        boards.size(), boardName, chosen->name,
        chosen->serialNumber.empty() ? "" : " (USB serial " + chosen->serialNumber + ")",
        next.serialNumber.empty() ? next.name : next.serialNumber));
  }
  return *chosen;
}

}  // namespace zel::driver
