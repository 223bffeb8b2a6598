#include "driver/run.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/stop.h"
#include "console/serial_monitor.h"
#include "console/serial_session.h"
#include "driver/firewall_hint.h"
#include "driver/logging.h"
#include "driver/options.h"
#include "driver/port_choice.h"
#include "driver/status_line.h"
#include "fileserver/file_server.h"
#include "flashing/attempts.h"
#include "flashing/context.h"
#include "flashing/diagnosis.h"
#include "flashing/discovery.h"
#include "upload/upload.h"

namespace zel::driver {
namespace {

using namespace std::chrono_literals;

// The console's speed, for the expect session and the interactive console alike.
constexpr int kConsoleBaud = 115200;

// The fatal stop's line: "YYYY/MM/DD HH:MM:SS message", with a line break added when the
// message has none.
void printFatal(Output& err, const std::string& message) {
  std::string line =
      fmt::format("{:%Y/%m/%d %H:%M:%S} {}", fmt::localtime(std::time(nullptr)), message);
  if (line.back() != '\n')
    line += '\n';
  (void)err.write(line);
}

// One update: what passes from stage to stage, and the stages in order. Members are destroyed
// in reverse order, so on every way out the session ends (and its port closes) before the file
// server shuts down.
class Update {
 public:
  Update(Options options, platform::Platform& platform)
      : options_(std::move(options)), platform_(platform), out_(platform.terminal.out()) {}

  // Stages 2 to 9; stage 1, the command line, is the caller's.
  int run() {
    startFileServer();
    flashing::settleAddresses(platform_.interfaces, platform_.terminal, options_.serverip,
                              options_.boardip, serverAddr_, ipAddr_);
    auto chosen = chooseBoardPort(platform_.serial, out_, options_.board);
    if (!chosen)
      return 0;  // no serial port at all
    port_ = *chosen;
    checkImages();
    programSketch();
    openSession();
    bool console = flashingAttempts();
    if (options_.i || console)
      openConsole();
    return 0;
  }

 private:
  // Stage 2: a trial run on the TFTP port, then the server runs in the background. Before it,
  // a hint when the firewall may keep the board's requests away.
  void startFileServer() {
    hintFirewall(platform_.firewall, platform_.terminal.err());
    auto server =
        fileserver::serveTFTP(platform_.tftpListen, tftpDir(), out_, platform_.terminal.err());
    if (!server) {
      fatalStop("Can't spawn tftp server, make sure you are running as administrator\n" +
                server.error().text());
    }
    server_ = std::move(*server);
  }

  // Both images must be there, readable and not empty before anything is sent to the board:
  // the sketch programming is already a change to it. Stage 7 takes their sizes again.
  void checkImages() {
    for (std::string_view name : {flashing::kBootloaderImageName, flashing::kSysupgradeImageName}) {
      auto image = flashing::firmwareFileIn(tftpDir(), std::string(name));
      if (!image)
        fatalStop(image.error().text());
    }
  }

  // Stage 5: the serial-terminal sketch into the microcontroller; its port is the board's from
  // now on.
  void programSketch() {
    auto port =
        upload::upload(out_, platform_.serial, platform_.processes, platform_.execDir, port_);
    if (!port)
      fatalStop(port.error().text());
    port_ = *port;
  }

  // Stage 6: the expect session on the board's console.
  void openSession() {
    std::vector<expect::Option> opts = {expect::CheckDuration(100ms), expect::Verbose(false),
                                        expect::VerboseWriter(&out_)};
    auto session = console::serialSpawn(platform_.serial, port_, 10s, opts);
    if (!session)
      fatalStop(session.error().text());
    session_ = std::move(*session);
  }

  // Stage 7: at most four flashing attempts and the closing message. True when the console
  // must open although -i is off (every attempt failed).
  bool flashingAttempts() {
    auto ctx = flashing::makeContext(options_.bl, options_.board, serverAddr_, ipAddr_, tftpDir());
    if (!ctx)
      fatalStop(ctx.error().text());
    flashing::Host host{out_, platform_.interfaces, platform_.sleep};
    host.err = &platform_.terminal.err();
    host.journal = &server_->journal();
    host.windows = flashing::builtForWindows();
    // While standard error is a terminal, a status line shows the downloads and the flash work;
    // it is gone when the attempts are over, before the console opens.
    auto status = StatusLine::make(platform_.terminal, server_->journal());
    if (status)
      host.onLongWait = [&status](const auto& wait) { status->longWait(wait); };
    return flashing::runFlashingAttempts(*session_.session, *ctx, serverAddr_, ipAddr_, options_.i,
                                         host);
  }

  // Stage 8: the session and its port are closed, and the board's port opened afresh for the
  // user.
  void openConsole() {
    session_.close();
    auto port = platform_.serial.open(port_, kConsoleBaud);
    if (!port)
      fatalStop(port.error().text());
    console::serialMonitor(**port, platform_.terminal);
  }

  std::filesystem::path tftpDir() const { return platform_.execDir / "tftp"; }

  // The option values; the flashing context refers to -bl and -board here.
  Options options_;
  platform::Platform& platform_;
  Output& out_;
  // The addresses, overwritten in place by discovery between flashing attempts.
  std::string serverAddr_;
  std::string ipAddr_;
  // The board's port: the chosen port, then the sketch's port once it has been programmed.
  std::string port_;

  std::unique_ptr<fileserver::FileServer> server_;
  console::SerialSession session_;  // after server_: it ends first
};

// Stage 1, the command line, then the update; the exit status.
int runUpdate(const std::vector<std::string>& arguments, platform::Platform& platform) {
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

// A console window made for this run alone closes when the program ends: its last lines stay
// until the user has read them. The prompt goes where the program's other prompts go.
void keepWindowOpen(platform::Terminal& terminal) {
  if (!terminal.closesAtExit())
    return;
  terminal.out().print("Press any key to close this window");
  terminal.waitForKey();
}

}  // namespace

int run(const std::vector<std::string>& arguments, platform::Platform& platform) {
  int status = runUpdate(arguments, platform);
  keepWindowOpen(platform.terminal);
  return status;
}

}  // namespace zel::driver
