#include "driver/run.h"

#include <ctime>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/stop.h"
#include "driver/logging.h"
#include "driver/options.h"
#include "driver/port_choice.h"
#include "flashing/discovery.h"

namespace zel::driver {
namespace {

// The fatal stop's line: "YYYY/MM/DD HH:MM:SS message", with a line break added when the
// message has none.
void printFatal(Output& err, const std::string& message) {
  std::string line =
      fmt::format("{:%Y/%m/%d %H:%M:%S} {}", fmt::localtime(std::time(nullptr)), message);
  if (line.empty() || line.back() != '\n')
    line += '\n';
  (void)err.write(line);
}

// One update: what passes from stage to stage, and the stages in order.
class Update {
 public:
  Update(Options options, platform::Platform& platform)
      : options_(std::move(options)), platform_(platform), out_(platform.terminal.out()) {}

  // Runs stages 2 to 9; stage 1 (the command line) is done by the caller.
  int run() {
    flashing::settleAddresses(platform_.interfaces, platform_.terminal, options_.serverip,
                              options_.boardip, serverAddr_, ipAddr_);
    auto port = chooseBoardPort(platform_.serial, out_, options_.board);
    if (!port)
      return 0;
    port_ = *port;
    fatalStop("the flashing dialogue is not built yet");
  }

 private:
  // The option values; -bl and -board are referred to from the flashing context.
  Options options_;
  platform::Platform& platform_;
  Output& out_;
  // The addresses, overwritten in place by discovery between flashing attempts.
  std::string serverAddr_;
  std::string ipAddr_;
  // The board's port: the chosen port, then the sketch's port once it has been programmed.
  std::string port_;
};

}  // namespace

int run(const std::vector<std::string>& arguments, platform::Platform& platform) {
  Output& err = platform.terminal.err();
  auto options = parseCommandLine(arguments);
  if (!options) {
    if (!options.error().message.empty())
      err.line(options.error().message);
    (void)err.write(usage("zelflash"));
    return 2;
  }
  configureLogging(options->log);
  try {
    Update update(std::move(*options), platform);
    return update.run();
  } catch (const FatalStop& stop) {
    printFatal(err, stop.what());
    return 1;
  } catch (const ExitRequest& exit) {
    return exit.status();
  }
}

}  // namespace zel::driver
