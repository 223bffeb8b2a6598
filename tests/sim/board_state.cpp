/*
 * Turns the board's flash and counters into a fixed list of key=value lines. boardState() cuts the
 * flash into bootloader, environment and system, and regionState() names the content of the first
 * and last by comparing them with the new and the old image. The environment is judged by whether
 * it decodes, and the remaining lines come from the board's own accessors.
 */
#include "sim/board_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/images.h"

namespace zel::sim {
namespace {

// Offsets from the start of the flash image, not chip addresses: the system that the console finds
// at 0x9f050000 is at 0x50000 here.
constexpr std::uint32_t kBootloaderOffset = 0;
constexpr std::uint32_t kBootloaderSize = 0x40000;
constexpr std::uint32_t kEnvOffset = 0x40000;
constexpr std::uint32_t kEnvSize = 0x10000;
constexpr std::uint32_t kSystemOffset = 0x50000;

// --- What the flash holds -----------------------------------------------------------------

bool allErased(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0xff; });
}

bool holds(std::span<const std::uint8_t> region, const std::vector<std::uint8_t>& image) {
  return !image.empty() && image.size() <= region.size() &&
         std::equal(image.begin(), image.end(), region.begin());
}

// Erased bytes where the image has others, the image's bytes elsewhere: a write cut short.
bool partOf(std::span<const std::uint8_t> region, const std::vector<std::uint8_t>& image) {
  // Checked first because subspan() below must not start past the region's end.
  if (image.empty() || image.size() > region.size()) {
    return false;
  }
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (region[i] != 0xff && region[i] != image[i]) {
      return false;
    }
  }
  // The rest must be erased too. An image as long as the region leaves an empty rest, which counts
  // as erased.
  return allErased(region.subspan(image.size()));
}

// new, old, erased, partial or other: what `region` holds of the two images.
std::string regionState(std::span<const std::uint8_t> region,
                        const std::vector<std::uint8_t>& newImage,
                        const std::vector<std::uint8_t>& oldImage) {
  // The order decides: an erased region would also pass partOf(), so "erased" comes before
  // "partial", and a whole image is named before either.
  if (holds(region, newImage)) {
    return "new";
  }
  if (holds(region, oldImage)) {
    return "old";
  }
  if (allErased(region)) {
    return "erased";
  }
  if (partOf(region, newImage) || partOf(region, oldImage)) {
    return "partial";
  }
  return "other";
}

std::string busyName(UbootActivity::Busy busy) {
  switch (busy) {
    case UbootActivity::Busy::erase:
      return "erase";
    case UbootActivity::Busy::copy:
      return "copy";
    case UbootActivity::Busy::download:
      return "download";
    case UbootActivity::Busy::ping:
      return "ping";
    case UbootActivity::Busy::none:
      break;
  }
  return "none";
}

}  // namespace

std::string boardState(const Board& board, const std::vector<std::uint8_t>& newSystem) {
  const std::vector<std::uint8_t> flash = board.flash();
  const std::span<const std::uint8_t> all(flash);
  const Scenario& scenario = board.scenario();
  const std::vector<std::uint8_t> oldSystem =
      scenario.systemImage.empty() ? makeSystemImage(64 * 1024, 7) : scenario.systemImage;
  // Covers the longer image, so that the tail of a long one is seen as well. With a new system of
  // 0x20000 bytes and an old one of 0x10000, 0x20000 bytes are judged, and the flash must reach
  // 0x70000.
  const std::size_t systemLength = std::max(newSystem.size(), oldSystem.size());

  const auto env = all.subspan(kEnvOffset, kEnvSize);
  const auto saved = board.savedEnvironment();
  // Anything that neither decodes nor is fully erased counts as "partial".
  std::string environment = saved ? "saved" : allErased(env) ? "erased" : "partial";
  std::string name;
  if (saved && saved->contains("board")) {
    name = saved->at("board");
  }
  return fmt::format(
      "bootloader={}\nsystem={}\nenvironment={}\nboard={}\nboots={}\nrepeats={}\nbricked={}\n"
      "busy={}\n",
      regionState(all.subspan(kBootloaderOffset, kBootloaderSize), scenario.installedBuild.image,
                  scenario.oldBuild.image),
      regionState(all.subspan(kSystemOffset, systemLength), newSystem, oldSystem), environment,
      name, board.bootloaderKind() != Board::BootloaderKind::none ? "yes" : "no", board.repeats(),
      board.bricked() ? "yes" : "no", busyName(board.busy()));
}

}  // namespace zel::sim
