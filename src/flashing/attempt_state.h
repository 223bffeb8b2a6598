// The state of one flashing attempt, as its stages (flashing/attempt.h) and the pieces they run
// (flashing/batch_runner.h, read_back.h, address_setup.h) share it. Internal to the flashing
// module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expect/expecter.h"
#include "flashing/flash_map.h"
#include "flashing/flash_record.h"
#include "flashing/flash_settings.h"
#include "flashing/host.h"

namespace zel::flashing {

struct Attempt {
  expect::Expecter& exp;
  FlashSettings settings;  // the attempt's own copy: address set-ups replace its addresses
  const Host& host;
  FlashRecord& record;                        // the run's, changed only on what the board printed
  std::string promptName;                     // the prompt name in front of ">"
  const FlashMap& map = kBoardFlash;          // where the board keeps what the attempt writes
  std::vector<std::string_view> stages = {};  // the names of the stages run so far, in order
};

}  // namespace zel::flashing
