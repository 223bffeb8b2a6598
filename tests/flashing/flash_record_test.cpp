// The flash record as a table: {state, event} -> state, and what the note for the next run
// (flashing/flash_note.h) does after it.
#include "flashing/flash_record.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "flashing/flash_note.h"

namespace zel::flashing {
namespace {

constexpr auto kBl = Region::bootloader;
constexpr auto kEnv = Region::environment;
constexpr auto kSys = Region::systemImage;

// One region as a cell: "found", "written" (being written, from an earlier run's note),
// "writing" (being written by this run's erase) or "whole".
std::string cell(const FlashRecord& r, Region region) {
  switch (r.state(region)) {
    case RegionState::asFound:
      return "found";
    case RegionState::beingWritten:
      return r.beingWrittenByThisRun(region) ? "writing" : "written";
    case RegionState::whole:
      return "whole";
  }
  return "?";
}

// The record as a row: bootloader, environment, system image, and "replaced" once this run wrote
// the bootloader whole.
std::string row(const FlashRecord& r) {
  return fmt::format("{} {} {}{}", cell(r, kBl), cell(r, kEnv), cell(r, kSys),
                     r.bootloaderReplaced() ? " replaced" : "");
}

using Event = std::function<void(FlashRecord&)>;

Event note(bool bootloader, bool environment) {
  return [=](FlashRecord& r) { r.startFromNote(bootloader, environment); };
}
Event eraseAhead(Region region) {
  return [=](FlashRecord& r) { r.eraseAhead(region); };
}
Event eraseNotDone(Region region) {
  return [=](FlashRecord& r) { r.eraseNotDone(region); };
}
Event whole(Region region, bool written = false) {
  return [=](FlashRecord& r) { r.whole(region, written); };
}
Event environmentLost() {
  return [](FlashRecord& r) { r.environmentLost(); };
}

TEST(FlashRecordTable, EachEventFromEachState) {
  const struct {
    const char* name;
    std::vector<Event> before;  // brings the record to the row's state
    Event event;
    std::string after;
    int told;   // how often the observer hears of the event
    bool kept;  // the note for the next run exists after it
  } rows[] = {
      {"a note of both", {}, note(true, true), "written written found", 0, true},
      {"a note of the bootloader", {}, note(true, false), "written found found", 0, true},
      {"the bootloader's erase", {}, eraseAhead(kBl), "writing found found", 1, true},
      {"the environment's erase", {}, eraseAhead(kEnv), "found writing found", 1, true},
      {"the system image's erase", {}, eraseAhead(kSys), "found found writing", 1, false},
      {"a refused erase", {eraseAhead(kBl)}, eraseNotDone(kBl), "found found found", 1, false},
      {"a refused erase after a note",
       {note(true, false), eraseAhead(kBl)},
       eraseNotDone(kBl),
       "written found found",
       1,
       true},
      {"a refused erase of a whole region",
       {whole(kBl), eraseAhead(kBl)},
       eraseNotDone(kBl),
       "whole found found",
       1,
       false},
      {"the bootloader written and read back",
       {eraseAhead(kBl)},
       whole(kBl, true),
       "whole found found replaced",
       1,
       false},
      {"the bootloader read back, not written", {}, whole(kBl), "whole found found", 1, false},
      {"the countdown after a note",
       {note(true, false)},
       whole(kBl),
       "whole found found",
       1,
       false},
      {"the bootloader whole, the environment still erased",
       {note(true, true)},
       whole(kBl),
       "whole written found",
       1,
       true},
      {"the board name saved again",
       {eraseAhead(kEnv)},
       whole(kEnv),
       "found whole found",
       1,
       false},
      {"a saveenv that failed", {whole(kEnv)}, environmentLost(), "found writing found", 1, true},
      {"the system image read back",
       {eraseAhead(kSys)},
       whole(kSys),
       "found found whole",
       1,
       false},
  };
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("zel-record-{}", ::getpid());
  for (const auto& r : rows) {
    std::filesystem::remove_all(folder);
    FlashNote kept(folder, "ZEL42");
    int told = 0;
    FlashRecord record([&](const FlashRecord& now) {
      ++told;
      ASSERT_TRUE(kept.keep(now)) << r.name;
    });
    for (const Event& e : r.before) {
      e(record);
    }
    ASSERT_TRUE(kept.keep(record)) << r.name;
    told = 0;
    r.event(record);
    ASSERT_TRUE(kept.keep(record)) << r.name;

    EXPECT_EQ(row(record), r.after) << r.name;
    EXPECT_EQ(told, r.told) << r.name;
    EXPECT_EQ(std::filesystem::exists(kept.path()), r.kept) << r.name;
    // The next run on the board starts from the note: what is being written stays so, as an
    // earlier run's; nothing else.
    const std::string next = row(FlashNote(folder, "ZEL42").read());
    const auto carried = [&](Region region) {
      return record.beingWritten(region) && region != kSys ? "written" : "found";
    };
    EXPECT_EQ(next, fmt::format("{} {} found", carried(kBl), carried(kEnv))) << r.name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zel::flashing
