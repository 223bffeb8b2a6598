#include "driver/run.h"

#include <chrono>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "console/serial_monitor.h"
#include "driver/addresses.h"
#include "driver/file_checks.h"
#include "driver/firewall_hint.h"
#include "driver/logging.h"
#include "driver/options.h"
#include "driver/port_choice.h"
#include "driver/status_line.h"
#include "expect/serial_session.h"
#include "fileserver/file_server.h"
#include "flashing/attempts.h"
#include "flashing/diagnosis.h"
#include "flashing/discovery.h"
#include "flashing/flash_note.h"
#include "flashing/flash_settings.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "upload/upload.h"

namespace zel::driver {
namespace {

// The fatal stop's line: "YYYY/MM/DD HH:MM:SS message", with a line break added when the
// message has none.
void printFatal(Output& err, const std::string& message) {
  std::string line =
      fmt::format("{:%Y/%m/%d %H:%M:%S} {}", fmt::localtime(std::time(nullptr)), message);
  if (line.back() != '\n') {
    line += '\n';
  }
  (void)err.write(line);
}

// How a run ends before its last stage has run: with a fatal stop's message (status 1, printed
// behind the date and time), or with a status whose message, if any, has been printed.
struct Ending {
  int status = 1;
  std::string fatal;
};
using Stage = std::expected<void, Ending>;

std::unexpected<Ending> fatal(std::string message) {
  return std::unexpected(Ending{1, std::move(message)});
}
std::unexpected<Ending> endWith(int status) {
  return std::unexpected(Ending{status, {}});
}

// One update: what passes from stage to stage, and the stages in order. Members are destroyed
// in reverse order, so on every way out the session ends (and its port closes) before the file
// server shuts down.
class Update {
 public:
  Update(Options options, platform::Platform& platform)
      : options_(std::move(options)), platform_(platform), out_(platform.terminal.out()) {}

  // Stages 2 to 9 (docs/architecture.md); stage 1, the command line, is the caller's.
  Stage run() {
    if (Stage s = checkTheFiles(); !s) {
      return s;
    }
    if (Stage s = startFileServer(); !s) {
      return s;
    }
    // Stage 4: the addresses.
    if (!settleAddresses(platform_.interfaces, platform_.terminal, options_.serverIp,
                         options_.boardIp, serverIp_, boardIp_)) {
      return noAddress();
    }
    if (Stage s = choosePort(); !s || port_.empty()) {
      return s;  // a failure, or no serial port at all
    }
    if (Stage s = programSketch(); !s) {
      return s;
    }
    if (Stage s = openSession(); !s) {
      return s;
    }
    auto console = flashingAttempts();
    if (!console) {
      return std::unexpected(console.error());
    }
    if (options_.interactive || *console) {
      return openConsole();
    }
    return {};
  }

 private:
  // Discovery found no address of the host.
  std::unexpected<Ending> noAddress() {
    out_.line(flashing::kNoAddressMessage);
    return endWith(1);
  }

  // Stage 2, before anything else, what the update needs beside the program: both images (read
  // once, for the rest of the run), avrdude, its configuration and the sketch. A wrong file is
  // named even when no board is connected, and nothing has reached the board or the network yet.
  Stage checkTheFiles() {
    auto images = checkFiles(platform_.execDir);
    if (!images) {
      return fatal(images.error().text());
    }
    images_ = std::move(*images);
    return {};
  }

  // Stage 3: a trial run on the TFTP port, then the server runs in the background. Before it,
  // a hint when the firewall may keep the board's requests away.
  Stage startFileServer() {
    hintFirewall(platform_.firewall, platform_.terminal.err());
    auto server =
        fileserver::serveTFTP(platform_.tftpListen, tftpDir(), out_, platform_.terminal.err(), {},
                              platform_.pace(fileserver::kTrialRun));
    if (!server) {
      return fatal("Can't spawn tftp server, make sure you are running as administrator\n" +
                   server.error().text());
    }
    server_ = std::move(*server);
    return {};
  }

  // Stage 5: the board's port; none at all leaves port_ empty.
  Stage choosePort() {
    auto chosen = chooseBoardPort(platform_.serial, out_, options_.board);
    if (!chosen) {
      return fatal(chosen.error().text());
    }
    if (*chosen) {
      port_ = (*chosen)->name;
      serialNumber_ = (*chosen)->serialNumber;
    }
    return {};
  }

  // Stage 6: the serial-terminal sketch into the microcontroller; its port is the board's from
  // now on.
  Stage programSketch() {
    auto port = upload::upload(out_, platform_.serial, platform_.processes, platform_.execDir,
                               port_, platform_.pace);
    if (!port) {
      return fatal(port.error().text());
    }
    port_ = *port;
    return {};
  }

  // Stage 7: the expect session on the board's console.
  Stage openSession() {
    auto session = expect::serialSpawn(platform_.serial, port_, platform_.pace(kSessionTimeout),
                                       sessionOptions(platform_.pace, out_));
    if (!session) {
      return fatal(session.error().text());
    }
    session_ = std::move(*session);
    return {};
  }

  // Stage 8: at most four flashing attempts and the closing message. True when the console
  // must open although -i is off (every attempt failed).
  std::expected<bool, Ending> flashingAttempts() {
    const flashing::FlashSettings settings = flashing::makeFlashSettings(
        options_.replaceBootloader, options_.board, serverIp_, boardIp_, images_);
    flashing::Host host{out_, platform_.interfaces, platform_.pace};
    host.err = &platform_.terminal.err();
    host.journal = &server_->journal();
    host.windows = flashing::builtForWindows();
    // While standard error is a terminal, a status line shows the downloads and the flash work;
    // it is gone when the attempts are over, before the console opens.
    auto status = StatusLine::make(platform_.terminal, server_->journal());
    if (status) {
      host.onLongWait = [&status](const auto& wait) { status->longWait(wait); };
    }
    // The run's flash record starts from the note an earlier run left for this board, and the
    // note follows it, as does the warning of an interruption while the bootloader is being
    // written.
    flashing::FlashNote note(platform_.dataDir, serialNumber_);
    bool noteFailed = false;
    Output& err = platform_.terminal.err();
    // Without a note (no data folder, an unwritable one, or a board without a serial number to
    // name it by) the next run cannot know of a cut-off write: said once, before the bootloader's
    // erase goes out.
    bool saidNoNote = false;
    flashing::FlashRecord record = note.read([&](const flashing::FlashRecord& r) {
      if (Result kept = note.keep(r); !kept && !noteFailed) {
        noteFailed = true;
        err.line("zelflash could not keep its note of this flash write for a later run: " +
                 kept.error().text());
      }
      if (r.beingWritten(flashing::Region::bootloader) && !saidNoNote &&
          (noteFailed || note.path().empty())) {
        saidNoNote = true;
        err.line(flashing::kNoNoteWarning);
      }
      platform::setInterruptionWarning(
          r.beingWritten(flashing::Region::bootloader)    ? flashing::kHalfWrittenStop.data()
          : r.beingWritten(flashing::Region::systemImage) ? flashing::kSystemImageCutWarning.data()
                                                          : nullptr);
    });
    const flashing::AttemptsOutcome outcome = flashing::runFlashingAttempts(
        session_->expecter(), settings, options_.interactive, host, std::move(record));
    platform::setInterruptionWarning(nullptr);
    using End = flashing::AttemptsOutcome::End;
    const bool updated = outcome.end == End::updated;
    if (!updated && outcome.flash.beingWritten(flashing::Region::environment)) {
      err.line(flashing::kEnvironmentErasedWarning);
    }
    if (!updated && outcome.flash.beingWritten(flashing::Region::systemImage)) {
      err.line(flashing::kSystemImagePartialWarning);
    }
    if (outcome.end == End::noAddressLeft) {
      out_.line(flashing::kNoAddressMessage);
    }
    if (outcome.halfWritten()) {
      if (outcome.silent) {
        err.line(flashing::kSilentBoardAdvice);
      }
      return fatal(std::string(flashing::kHalfWrittenStop));
    }
    if (outcome.end == End::noAddressLeft) {
      return endWith(1);
    }
    return outcome.end == End::failed;
  }

  // Stage 9: the session and its port are closed, and the board's port opened afresh for the
  // user.
  Stage openConsole() {
    session_.reset();
    auto port = platform_.serial.open(port_, expect::kConsoleBaud);
    if (!port) {
      return fatal(port.error().text());
    }
    if (auto left = console::serialMonitor(**port, platform_.terminal); !left) {
      return fatal(left.error().text());
    }
    return {};
  }

  std::filesystem::path tftpDir() const { return platform_.execDir / "tftp"; }

  // The option values.
  Options options_;
  // Both images as the file checks read them.
  flashing::Images images_;
  platform::Platform& platform_;
  Output& out_;
  // The addresses as the address stage settles them; the attempts work on their own copies.
  std::string serverIp_;
  std::string boardIp_;
  // The board's port: the chosen port, then the sketch's port once it has been programmed; and
  // the chosen port's USB serial number, which names the board's note.
  std::string port_;
  std::string serialNumber_;

  std::unique_ptr<fileserver::FileServer> server_;
  std::optional<expect::SerialSession> session_;  // after server_: it ends first
};

// Stage 1, the command line, then the update; the exit status.
int runUpdate(const std::vector<std::string>& arguments, platform::Platform& platform) {
  Output& err = platform.terminal.err();
  auto options = parseCommandLine(arguments);
  if (!options) {
    if (!options.error().message.empty()) {
      err.line(options.error().message);
    }
    (void)err.write(usage("zelflash"));
    return 2;
  }
  configureLogging(options->log);
  Stage ended = Update(std::move(*options), platform).run();
  if (ended) {
    return 0;
  }
  if (!ended.error().fatal.empty()) {
    printFatal(err, ended.error().fatal);
  }
  return ended.error().status;
}

// A console window made for this run alone closes when the program ends: its last lines stay
// until the user has read them. The prompt goes where the program's other prompts go.
void keepWindowOpen(platform::Terminal& terminal) {
  if (!terminal.closesAtExit()) {
    return;
  }
  terminal.out().print("Press any key to close this window");
  terminal.waitForKey();
}

}  // namespace

std::vector<expect::Option> sessionOptions(const platform::Pace& pace, Output& out) {
  return {expect::CheckDuration(pace(kSessionCheckInterval)),
          expect::StepPause(pace(expect::kDefaultStepPause)), expect::Verbose(false),
          expect::VerboseWriter(&out)};
}

int run(const std::vector<std::string>& arguments, platform::Platform& platform) {
  int status = runUpdate(arguments, platform);
  keepWindowOpen(platform.terminal);
  return status;
}

}  // namespace zel::driver
