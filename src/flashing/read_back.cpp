#include "flashing/read_back.h"

#include <charconv>

#include <fmt/format.h>
#include <glog/logging.h>

#include "flashing/diagnosis.h"

namespace zel::flashing {

ReadBack readBack(Attempt& a, const BatchTable& table, const ImageFile& image) {
  ReadBack read{ReadBack::Is::failed, 0, runBatch(a, table)};
  if (!read.result.ok()) {
    return read;
  }
  if (read.result.answered) {
    read.is = ReadBack::Is::unknown;
    return read;
  }
  const auto& match = read.result.results.back().match;
  const std::string checksum = match.size() > 1 ? match[1] : std::string();
  std::from_chars(checksum.data(), checksum.data() + checksum.size(), read.crc, 16);
  read.is = read.crc == image.crc32 ? ReadBack::Is::same : ReadBack::Is::differs;
  return read;
}

FlashResult checkWrite(Attempt& a, const BatchTable& table, const ImageFile& image,
                       std::string_view what, bool* same) {
  const ReadBack read = readBack(a, table, image);
  switch (read.is) {
    case ReadBack::Is::failed:
      return failedWith(read.result);
    case ReadBack::Is::unknown: {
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
  return {};
}

}  // namespace zel::flashing
