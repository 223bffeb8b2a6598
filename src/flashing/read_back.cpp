/*
 * Runs command batches on the board's console and turns the parsed answers into verdicts on what
 * its flash holds. The lower functions, by crc32 or cmp.b, return a verdict together with the raw
 * batch result; the two check functions turn those into a FlashResult that passes or carries the
 * error. A batch that failed is ruled out first, then one that ended in an answer instead of a
 * checksum or count, and only then are the matches read. The verdicts start as failed, so an early
 * return needs no further setting.
 */
#include "flashing/read_back.h"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <re2/re2.h>

#include "flashing/diagnosis.h"

namespace zel::flashing {

namespace {

// The checksum in a read-back's match (group 1), if it holds one.
bool checksumOf(const std::vector<std::string>& match, std::uint32_t& crc) {
  // Group 0 is the whole match, so a checksum needs at least two entries, and an optional group
  // that took no part is empty.
  if (match.size() < 2 || match[1].empty()) {
    return false;
  }
  const std::string& text = match[1];
  // The whole group must be hexadecimal and fit 32 bits: "1a2b3c4d" gives 0x1a2b3c4d, while
  // "1a2b3c4g" stops at the g and is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), crc, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string noReadBackError(std::string_view promptName) {
  return fmt::format(
      "the board's bootloader ({}>) has neither a crc32 nor a cmp command that reads its flash "
      "back, so its bootloader region is not erased: a write that could not be read back could "
      "leave a board that does not start",
      promptName);
}

ReadBack readBack(Attempt& a, const BatchTable& table, const ImageFile& image) {
  ReadBack read{ReadBack::Is::failed, 0, runBatch(a, table)};
  if (!read.result.ok()) {
    return read;
  }
  // An answer here means the board replied with something other than a checksum, which says
  // nothing about the flash, so it must not count as a difference.
  if (read.result.answered) {
    read.is = ReadBack::Is::unknown;
    return read;
  }
  // The checksum is taken from the batch's last entry, so a table given to this function has to
  // end with its crc32 step.
  const auto& match = read.result.results.back().match;
  const std::string checksum = match.size() > 1 ? match[1] : std::string();
  std::from_chars(checksum.data(), checksum.data() + checksum.size(), read.crc, 16);
  read.is = read.crc == image.crc32 ? ReadBack::Is::same : ReadBack::Is::differs;
  return read;
}

// Asks for one checksum per sector and looks only at those that equal erased flash. A single
// erased sector where the image has data is enough for `cut`; sectors with other contents,
// matching or not, never decide it.
SectorsReadBack readSectors(Attempt& a, const std::string& prompt, const ImageFile& image) {
  const FlashMap& map = a.map;
  SectorsReadBack read{SectorsReadBack::Is::failed, 0, map.sectorsOf(map.bootloader.size),
                       runBatch(a, bootloaderSectorsBatch(map, prompt))};
  if (!read.result.ok()) {
    return read;
  }
  std::vector<std::uint32_t> crcs;
  // One entry without a checksum makes the whole answer unknown, since a verdict from the
  // remaining sectors could miss the erased one.
  for (const expect::BatchEntry& entry : read.result.results) {
    std::uint32_t crc = 0;
    if (!checksumOf(entry.match, crc)) {
      read.is = SectorsReadBack::Is::unknown;
      return read;
    }
    crcs.push_back(crc);
  }
  // The loop below takes crcs[i] as the checksum of sector i, so the counts must agree before any
  // index is used.
  if (crcs.size() != read.sectors) {
    read.is = SectorsReadBack::Is::unknown;
    return read;
  }
  const std::uint32_t erased = erasedCrc32(map.sectorSize);
  bool cut = false;
  for (std::uint32_t i = 0; i < read.sectors; ++i) {
    if (crcs[i] != erased) {
      continue;
    }
    // Counted even where the image itself is blank, so `erased` can be above zero while the
    // verdict is `other`.
    ++read.erased;
    const std::uint32_t offset = i * map.sectorSize;
    // With 0x10000-byte sectors and an image of 0x28000 bytes, sector 2 (offset 0x20000) is
    // reached and sector 3 (0x30000) is not. An erased sector 3 is therefore as expected, and an
    // erased sector 2 means a cut unless the image's own bytes there are all 0xFF.
    const bool imageReaches = std::int64_t{offset} < image.size;
    const std::optional<std::uint32_t> want = sectorCrc32(image, offset, map.sectorSize);
    cut = cut || (want ? *want != erased : imageReaches);
  }
  read.is = cut ? SectorsReadBack::Is::cut : SectorsReadBack::Is::other;
  return read;
}

Compare compareWithDownload(Attempt& a, std::uint32_t address, const ImageFile& image,
                            const std::string& prompt) {
  Compare cmp{Compare::Is::failed, 0, std::nullopt,
              runBatch(a, compareBatch(address, image, prompt))};
  if (!cmp.result.ok()) {
    return cmp;
  }
  if (cmp.result.answered) {
    cmp.is = Compare::Is::unknown;
    return cmp;
  }
  const expect::BatchEntry& entry = cmp.result.results.back();
  // The conditional yields a temporary string, which this reference keeps alive to the end of the
  // function.
  const std::string& count = entry.match.size() > 1 ? entry.match[1] : std::string();
  // The count is decimal; without one, sameBytes stays 0.
  std::from_chars(count.data(), count.data() + count.size(), cmp.sameBytes);
  // "byte at 0x9f000123 (0xff) != byte at 0x80060123 (0x12)": the region's byte comes first.
  static const RE2 difference("byte at 0x[0-9a-fA-F]+ \\(0x([0-9a-fA-F]+)\\) !=");
  std::string value;
  // Searches the entry's whole output, not just the part that matched. For the line above, the
  // group is "ff" and flashByte becomes 0xff.
  if (RE2::PartialMatch(entry.output, difference, &value)) {
    unsigned byte = 0;
    std::from_chars(value.data(), value.data() + value.size(), byte, 16);
    cmp.flashByte = static_cast<std::uint8_t>(byte);
  }
  // Both signs are required: for an image of 1000 bytes, a count of 999 is a difference even when
  // no "!=" line was seen.
  cmp.is = !cmp.flashByte && cmp.sameBytes == image.size ? Compare::Is::same : Compare::Is::differs;
  return cmp;
}

// crc32 decides when it gives a checksum, and a mismatch is final; cmp.b is tried only when crc32
// gave none. It compares against the download in the board's memory, so nothing may overwrite that
// between the write and this check.
FlashResult checkBootloaderWrite(Attempt& a, const std::string& prompt, const ImageFile& image) {
  const ReadBack read = readBack(a, bootloaderCheckBatch(a.map, prompt, image), image);
  switch (read.is) {
    case ReadBack::Is::failed:
      return failedWith(read.result);
    case ReadBack::Is::same:
      return {};
    case ReadBack::Is::differs:
      return {lastOutput(read.result),
              Error::plain(fmt::format("the bootloader read back from flash does not match {}: "
                                       "CRC-32 {:08x}, the file's {:08x}",
                                       image.name, read.crc, image.crc32))};
    case ReadBack::Is::unknown:
      break;
  }
  const Compare cmp = compareWithDownload(a, a.map.bootloader.address, image, prompt);
  switch (cmp.is) {
    case Compare::Is::failed:
      return failedWith(cmp.result);
    case Compare::Is::same:
      return {};
    case Compare::Is::differs:
      return {lastOutput(cmp.result),
              Error::plain(fmt::format("the bootloader read back from flash does not match {}: "
                                       "cmp.b found {} of {} bytes the same",
                                       image.name, cmp.sameBytes, image.size))};
    case Compare::Is::unknown:
      break;
  }
  // Neither command could read the region, and for the bootloader that is a failure, unlike in
  // checkWrite, which lets an unread write pass.
  return {lastOutput(cmp.result), Error::plain(noReadBackError(a.promptName))};
}

// A pass alone does not prove the write: `*same` is set only when the checksums agree and is
// otherwise left untouched, so the caller must set it to false beforehand.
FlashResult checkWrite(Attempt& a, const BatchTable& table, const ImageFile& image,
                       std::string_view what, bool* same) {
  const ReadBack read = readBack(a, table, image);
  switch (read.is) {
    case ReadBack::Is::failed:
      return failedWith(read.result);
    case ReadBack::Is::unknown: {
      // readBack reports unknown only when `answered` is set, so it can be dereferenced here. Its
      // kind separates a missing crc32 command from output in another form.
      const bool noCommand = read.result.answered->kind == Answer::Kind::noReadBackCommand;
      LOG(INFO) << "The bootloader at " << a.promptName << "> gave no checksum: the " << what
                << " just written to flash was not read back";
      giveHints(a.host,
                {noCommand ? fmt::format("hint: the board's bootloader ({}>) has no crc32 command, "
                                         "so the {} just written to flash was not read back; only "
                                         "the size of its download was checked.",
                                         a.promptName, what)
                           : fmt::format("hint: the board's bootloader ({}>) printed no checksum "
                                         "in the form \"==> 1a2b3c4d\" for its crc32, so the {} "
                                         "just written to flash was not read back; only the size "
                                         "of its download was checked.",
                                         a.promptName, what)});
      return {};
    }
    case ReadBack::Is::differs:
      return {lastOutput(read.result),
              Error::plain(fmt::format("the {} read back from flash does not match {}: CRC-32 "
                                       "{:08x}, the file's {:08x}",
                                       what, image.name, read.crc, image.crc32))};
    case ReadBack::Is::same:
      if (same) {
        *same = true;
      }
      return {};
  }
  // Every verdict returns inside the switch; this return only gives the function an end.
  return {};
}

}  // namespace zel::flashing
