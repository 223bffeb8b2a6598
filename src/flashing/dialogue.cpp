/*
 * Turns step tables into engine batches and reads the outcome back in terms of those tables. The
 * judging functions take a batch result together with the table it came from and match the two by
 * step index, so a result is only meaningful beside its own table. The dialogue carries the state
 * between steps: address set-up rewrites its addresses, and a read-back compares the flash with an
 * image's recorded CRC-32. Failures travel as a FlashResult holding the last console text and the
 * error.
 */
#include "flashing/dialogue.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <glog/logging.h>

#include "flashing/diagnosis.h"
#include "flashing/discovery.h"

namespace zel::flashing {
namespace {

// An ExpectStep whose wait is told to the host: the engine calls onBegin and onEnd around it.
class LongWaitStep final : public expect::Batcher {
 public:
  LongWaitStep(std::string r, LongWait wait, const Host& host)
      : r_(std::move(r)), wait_(wait), host_(host) {}
  int command() const override { return expect::kBatchExpect; }
  std::string argument() const override { return r_; }
  expect::Duration timeout() const override { return expect::Duration{-1}; }
  expect::CaseList cases() const override { return {}; }
  // Called without testing the callback, because runBatch makes this step only when the host has
  // set one.
  void onBegin() const override { host_.onLongWait(wait_); }
  void onEnd() const override { host_.onLongWait(std::nullopt); }

 private:
  std::string r_;
  LongWait wait_;
  const Host& host_;
};

}  // namespace

// Each table step becomes exactly one batch step, in the same order. failedStep and eraseSent rely
// on this when they use a result's index as a position in the table, so adding or dropping a step
// here would mislead both.
expect::BatchResult runBatch(const Dialogue& d, const BatchTable& table) {
  const bool told = static_cast<bool>(d.host.onLongWait);
  expect::Batch batch;
  batch.reserve(table.steps.size());
  for (const Step& step : table.steps) {
    if (step.kind == Step::Kind::send) {
      batch.push_back(std::make_shared<expect::SendStep>(step.text));
    } else if (told && step.work) {
      batch.push_back(
          std::make_shared<LongWaitStep>(step.text, LongWait{*step.work, table.timeout}, d.host));
    } else {
      batch.push_back(std::make_shared<expect::ExpectStep>(step.text));
    }
  }
  return d.exp.expectBatch(batch, d.host.pace(table.timeout));
}

std::string lastOutput(const expect::BatchResult& result) {
  return result.results.empty() ? std::string() : result.results.back().output;
}

FailedStep failedStep(const Dialogue& d, const BatchTable& table, const expect::BatchResult& result,
                      std::chrono::steady_clock::time_point started, std::string_view command,
                      FlashStep step) {
  FailedStep failed{FlashStep::other, started,      result.err && result.err->isTimeout(),
                    d.ctx.serverAddr, d.ctx.ipAddr, {}};
  // A failed expectation is the last entry, with no match; after a failed send the last entry
  // is the expectation before it, which matched.
  if (result.ok() || result.results.empty() || !result.results.back().match.empty()) {
    return failed;
  }
  const auto& steps = table.steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != Step::Kind::send || !steps[i].text.starts_with(command)) {
      continue;
    }
    // Only the first expectation after the command counts. With "tftp " sent at step 2 and its
    // check at step 3, a failure at index 3 is the download's, while one at index 5 stays
    // FlashStep::other.
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      if (steps[j].kind == Step::Kind::expect) {
        if (result.results.back().index == static_cast<int>(j)) {
          failed.step = step;
        }
        break;
      }
    }
    break;
  }
  if (failed.step == FlashStep::bootloaderDownload) {
    failed.image = d.ctx.bootloaderFirmware;
  } else if (failed.step == FlashStep::systemDownload) {
    failed.image = d.ctx.sysupgradeFirmware;
  }
  return failed;
}

bool eraseSent(const BatchTable& table, const expect::BatchResult& result, const FlashWork& erase) {
  int passed = -1;  // the last expectation that matched
  for (const expect::BatchEntry& r : result.results) {
    if (!r.match.empty()) {
      passed = std::max(passed, r.index);
    }
  }
  // Starting both at -1 makes an erase with no expectation before it count as sent, even when the
  // batch has no results.
  int lastExpect = -1;  // the last expectation before step i
  for (int i = 0; i < static_cast<int>(table.steps.size()); ++i) {
    const Step& step = table.steps[static_cast<std::size_t>(i)];
    if (step.work == erase) {
      // With expectations at 1 and 3 and the mark on 3, lastExpect is still 1 here: a match at 1
      // gives true, no match gives false.
      return passed >= lastExpect;  // lastExpect comes before the erase's send
    }
    if (step.kind == Step::Kind::expect) {
      lastExpect = i;
    }
  }
  return false;
}

FlashResult checkWrite(Dialogue& d, const BatchTable& table, const ImageFile& image,
                       std::string_view what) {
  const expect::BatchResult check = runBatch(d, table);
  if (!check.ok()) {
    return {lastOutput(check), check.err};
  }
  const auto& match = check.results.back().match;
  const std::string checksum = match.size() > 1 ? match[1] : std::string();
  // An ok batch without a captured checksum is the case of a bootloader lacking the command, so it
  // passes with a notice instead of failing.
  if (checksum.empty()) {
    LOG(INFO) << "The bootloader at " << d.promptName << "> has no crc32 command: the " << what
              << " just written to flash was not read back";
    giveHints(d.host, {fmt::format("hint: the board's bootloader ({}>) has no crc32 command, so "
                                   "the {} just written to flash was not read back; only the "
                                   "size of its download was checked.",
                                   d.promptName, what)});
    return {};
  }
  // Compared as numbers, so letter case and leading zeros in the board's text make no difference:
  // "00ab12cd" and "AB12CD" are equal.
  std::uint32_t inFlash = 0;
  std::from_chars(checksum.data(), checksum.data() + checksum.size(), inFlash, 16);
  if (inFlash != image.crc32) {
    return {lastOutput(check),
            Error::plain(fmt::format("the {} read back from flash does not match {}: CRC-32 "
                                     "{:08x}, the file's {:08x}",
                                     what, image.name, inFlash, image.crc32))};
  }
  return {};
}

FlashResult setUpAddresses(Dialogue& d, const std::string& prompt) {
  constexpr int kAttempts = 4;
  FlashResult last;
  for (int retry = 0; retry < kAttempts; ++retry) {
    // Rebuilt on every turn, since discovery below may have replaced both addresses in d.ctx.
    const BatchTable table = addressBatch(d.ctx.serverAddr, d.ctx.ipAddr, prompt);
    const auto started = std::chrono::steady_clock::now();
    const expect::BatchResult result = runBatch(d, table);
    if (result.ok()) {
      return {};
    }
    last = {lastOutput(result), result.err,
            failedStep(d, table, result, started, "ping ", FlashStep::ping)};
    // Before discovery moves the addresses on; also after the fourth failure.
    giveHints(d.host, hints(last.failed, {}, d.host.windows));
    // On a host with a single usable address this fails after the first bad ping, because that
    // address is the one passed over; the remaining attempts are then not made. After a fourth
    // failure that does find an address, d.ctx holds a pair that has not been tried.
    if (!getServerAndBoardIP(d.host.interfaces, d.ctx.serverAddr, d.ctx.ipAddr)) {
      last.noAddressLeft = true;
      return last;
    }
  }
  return last;
}

}  // namespace zel::flashing
