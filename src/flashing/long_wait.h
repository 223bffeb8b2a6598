// The board dialogue's long waits: the steps where the board erases or writes its flash and says
// nothing until it has done so (the erase and cp.b steps of the bootloader and system-image
// writes). The dialogue tells them to Host::onLongWait, so that a progress display can show what
// the board is doing while the update seems to stand still. Telling them changes nothing of what
// is sent or expected.
#pragma once

#include <chrono>
#include <string_view>

namespace zel::flashing {

// What the board does in its flash during one wait.
struct FlashWork {
  enum class Kind { erase, write };
  Kind kind;
  std::string_view part;  // which part of the flash: one of the k...Part names below

  friend bool operator==(const FlashWork&, const FlashWork&) = default;
};

inline constexpr std::string_view kBootloaderPart = "bootloader";
inline constexpr std::string_view kEnvironmentPart = "bootloader environment";
inline constexpr std::string_view kSystemImagePart = "system image";

// One long wait as it begins: the work and the longest the dialogue waits for the board to say
// that it is done (its expectation's time-out).
struct LongWait {
  FlashWork work;
  std::chrono::seconds timeout;

  friend bool operator==(const LongWait&, const LongWait&) = default;
};

}  // namespace zel::flashing
