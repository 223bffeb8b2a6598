#include "driver/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/version.h"
#include "console/serial_monitor.h"
#include "driver/addresses.h"
#include "driver/file_checks.h"
#include "driver/firewall_hint.h"
#include "driver/logging.h"
#include "driver/options.h"
#include "driver/port_choice.h"
#include "driver/status_line.h"
#include "driver/transcript.h"
#include "expect/serial_session.h"
#include "fileserver/file_server.h"
#include "flashing/attempts.h"
#include "flashing/diagnosis.h"
#include "flashing/discovery.h"
#include "flashing/flash_note.h"
#include "flashing/flash_settings.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/port_probe.h"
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

// The first line of the fatal stop when the file server cannot listen on `listen` ("HOST:PORT",
// ":69" for the product): what to do, by the cause that a bind of the port shows now.
std::string tftpPortAdvice(const std::string& listen, const platform::Advice& advice) {
  const std::size_t colon = listen.rfind(':');
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  switch (platform::udpPortRefusal(host, static_cast<std::uint16_t>(port))) {
    case platform::PortRefusal::inUse:
      return fmt::format(
          "Can't spawn tftp server: another program is using UDP port {} (a TFTP server?): close "
          "it",
          port);
    case platform::PortRefusal::noRights:
      return fmt::format("Can't spawn tftp server: no rights to UDP port {}: {}", port,
                         advice.lowPortRights);
    case platform::PortRefusal::other:
      break;
  }
  return "Can't spawn tftp server, make sure you are running as administrator";
}

// What an interruption leaves on the board, and what to do next, stage by stage: the line after
// "Interrupted" (platform::setInterruptionWarning). String literals, as the handlers need them.
constexpr std::string_view kNothingChangedYet =
    "Nothing on the board has been changed yet: run zelflash again when you are ready.";
constexpr std::string_view kSketchCutOff =
    "The board's relay sketch may be only half programmed: run zelflash again, which programs it "
    "again (if the board's port does not come back, unplug its USB cable and plug it in again "
    "first).";
constexpr std::string_view kNothingHalfWritten =
    "Nothing in the board's flash is left half written: run zelflash again to finish the update.";
constexpr std::string_view kDoneBeforeTheConsole =
    "The update was done before the console: nothing is left to do.";
constexpr std::string_view kFailedBeforeTheConsole =
    "The update failed before the console: mend what the lines above say, then run zelflash "
    "again.";

void interruptionSays(std::string_view line, int status = platform::kInterruptedStatus) {
  platform::setInterruptionWarning(line.data(), status);
}

// The interruption's line while the flash record is `r`: a region being written says what is
// left (the bootloader's with its status), else nothing is half written.
void interruptionSaysFor(const flashing::FlashRecord& r) {
  if (r.beingWritten(flashing::Region::bootloader)) {
    interruptionSays(flashing::kHalfWrittenStop, kStatusHalfWritten);
  } else if (r.beingWritten(flashing::Region::environment)) {
    interruptionSays(flashing::kEnvironmentErasedWarning);
  } else if (r.beingWritten(flashing::Region::systemImage)) {
    interruptionSays(flashing::kSystemImageCutWarning);
  } else {
    interruptionSays(kNothingHalfWritten);
  }
}

// How a run ends before its last stage has run: with a fatal stop's message (printed behind the
// date and time), or with a status whose message, if any, has been printed.
struct Ending {
  int status = kStatusFailed;
  std::string fatal;
};
using Stage = std::expected<void, Ending>;

std::unexpected<Ending> fatal(std::string message, int status = kStatusFailed) {
  return std::unexpected(Ending{status, std::move(message)});
}
std::unexpected<Ending> endWith(int status) {
  return std::unexpected(Ending{status, {}});
}

// One update: what passes from stage to stage, and the stages in order. Members are destroyed
// in reverse order, so on every way out the session ends (and its port closes) before the file
// server shuts down, and both before the transcript.
class Update {
 public:
  Update(Options options, platform::Platform& platform, const std::vector<std::string>& arguments)
      : options_(std::move(options)),
        platform_(platform),
        out_(platform.terminal.out()),
        transcript_(openTranscript(platform.dataDir, platform.tempDir)) {
    if (Transcript* t = transcript()) {
      describeRun(*t, arguments, platform_.interfaces);
      t->recordOutputs(out_, platform_.terminal.err());
    }
  }

  // The end of the run with `status`: the transcript's last lines, then on standard error the
  // line that says where it is, after a failure (or always at -v 1 and above).
  void finish(int status) {
    Transcript* t = transcript();
    if (t) {
      if (server_) {
        t->fileServerRecords(server_->journal());
      }
      (void)t->finish(status);
    }
    if (!transcript_.line.empty() && (status != 0 || options_.log.v >= 1)) {
      platform_.terminal.err().line(transcript_.line);
    }
  }

  // Stages 2 to 9 (docs/architecture.md); stage 1, the command line, is the caller's. An
  // interruption says, stage by stage, what it leaves and what to do.
  Stage run() {
    interruptionSays(kNothingChangedYet);
    struct Cleared {
      ~Cleared() { platform::setInterruptionWarning(nullptr); }
    } cleared;
    if (Stage s = checkTheFiles(); !s) {
      return s;
    }
    if (Stage s = startFileServer(); !s) {
      return s;
    }
    // Stage 4: the addresses.
    recordStage("addresses");
    switch (settleAddresses(platform_.interfaces, platform_.terminal, options_.serverIp,
                            options_.boardIp, serverIp_, boardIp_)) {
      case Settled::yes:
        break;
      case Settled::noAddress:
        return noAddress();
      case Settled::sameAddress:
        return fatal(fmt::format(
            "The server address and the board address are both {}: give the board an address of "
            "its own (-boardip)",
            serverIp_));
    }
    recordNote("addresses: server " + serverIp_ + ", board " + boardIp_);
    server_->setBoardAddress(boardIp_);  // its requests are served first from now on
    if (Stage s = choosePort(); !s) {
      return s;
    }
    interruptionSays(kSketchCutOff);
    if (Stage s = programSketch(); !s) {
      return s;
    }
    interruptionSays(kNothingHalfWritten);
    if (Stage s = openSession(); !s) {
      return s;
    }
    auto updated = flashingAttempts();
    if (!updated) {
      return std::unexpected(updated.error());
    }
    if (options_.interactive || !*updated) {
      if (Stage s = openConsole(); !s) {
        return s;
      }
    }
    if (!*updated) {
      // After the console, once more what failed and what to do.
      platform_.terminal.err().line("The update failed: " + failure_);
      platform_.terminal.err().line(flashing::kAfterFailureAdvice);
      return endWith(kStatusFailed);
    }
    return {};
  }

 private:
  // Discovery found no address of the host.
  std::unexpected<Ending> noAddress() {
    out_.line(flashing::kNoAddressMessage);
    return endWith(kStatusFailed);
  }

  // Stage 2, before anything else, what the update needs beside the program: both images (read
  // once, for the rest of the run), avrdude, its configuration and the sketch. A wrong file is
  // named even when no board is connected, and nothing has reached the board or the network yet.
  Stage checkTheFiles() {
    recordStage("file checks");
    auto images = checkFiles(platform_.execDir);
    if (!images) {
      return fatal(images.error().text());
    }
    images_ = std::move(*images);
    return {};
  }

  // Stage 3: a trial run on the TFTP port, then the server runs in the background, serving both
  // images from the bytes the checks read. Before it, a hint when the firewall may keep the
  // board's requests away.
  Stage startFileServer() {
    recordStage("file server");
    hintFirewall(platform_.firewall, platform_.terminal.err());
    auto server =
        fileserver::serveTFTP(platform_.tftpListen, tftpDir(), out_, platform_.terminal.err(), {},
                              platform_.pace(fileserver::kTrialRun), heldFiles(images_));
    if (!server) {
      return fatal(tftpPortAdvice(platform_.tftpListen, platform_.system.advice) + "\n" +
                   server.error().text());
    }
    server_ = std::move(*server);
    return {};
  }

  // Stage 5: the board's port; none at all ends the run with status 1, after "No serial ports
  // found!".
  Stage choosePort() {
    recordStage("port choice");
    if (Transcript* t = transcript()) {
      describePorts(*t, platform_.serial);
    }
    auto chosen = chooseBoardPort(platform_.serial, out_, options_.board, options_.port,
                                  platform_.system.advice);
    if (!chosen) {
      return fatal(chosen.error().text());
    }
    if (!*chosen) {
      return endWith(kStatusFailed);
    }
    port_ = (*chosen)->name;
    serialNumber_ = (*chosen)->serialNumber;
    return {};
  }

  // Stage 6: the serial-terminal sketch into the microcontroller; its port is the board's from
  // now on.
  Stage programSketch() {
    recordStage("sketch programming");
    upload::ToolLines toolLines;
    if (Transcript* t = transcript()) {
      toolLines = [t](std::string_view stream, std::string_view line) {
        t->toolLine(stream, line);
      };
    }
    auto port = upload::upload(out_, platform_.serial, platform_.processes, platform_.execDir,
                               port_, platform_.pace, toolLines);
    if (!port) {
      return fatal(port.error().text());
    }
    port_ = *port;
    return {};
  }

  // Stage 7: the expect session on the board's console.
  Stage openSession() {
    recordStage("session on " + port_);
    std::vector<expect::Option> options = sessionOptions(platform_.pace, out_);
    options.push_back(expect::TapTraffic(transcript()));
    auto session =
        expect::serialSpawn(platform_.serial, port_, platform_.pace(kSessionTimeout), options);
    if (!session) {
      return fatal(session.error().text());
    }
    session_ = std::move(*session);
    return {};
  }

  // Stage 8: at most four flashing attempts and the closing message. True when the update is
  // done; false when every attempt failed (failure_ says what failed), and the console must open
  // although -i is off.
  std::expected<bool, Ending> flashingAttempts() {
    recordStage("flashing attempts");
    const flashing::FlashSettings settings = flashing::makeFlashSettings(
        options_.replaceBootloader, options_.board, serverIp_, boardIp_, images_);
    flashing::Host host{out_, platform_.interfaces, platform_.pace};
    host.err = &platform_.terminal.err();
    host.journal = &server_->journal();
    host.windows = platform_.system.windows;
    host.flashMap = platform_.flashMap;
    host.onBoardAddress = [this](const std::string& boardIp) { server_->setBoardAddress(boardIp); };
    host.portGone = [this] {
      auto names = platform_.serial.list();
      return names && std::ranges::find(*names, port_) == names->end();
    };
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
      interruptionSaysFor(r);
    });
    interruptionSaysFor(record);
    const flashing::AttemptsOutcome outcome = flashing::runFlashingAttempts(
        session_->expecter(), settings, options_.interactive, host, std::move(record));
    interruptionSays(outcome.end == flashing::AttemptsOutcome::End::updated
                         ? kDoneBeforeTheConsole
                         : kFailedBeforeTheConsole);
    using End = flashing::AttemptsOutcome::End;
    const bool updated = outcome.end == End::updated;
    recordNote(updated ? "the update is done" : "the flashing attempts failed");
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
      return fatal(std::string(flashing::kHalfWrittenStop), kStatusHalfWritten);
    }
    if (outcome.end == End::portGone) {
      err.line(flashing::kPortGoneAdvice);
    }
    if (outcome.end == End::noAddressLeft || outcome.end == End::portGone) {
      return endWith(kStatusFailed);
    }
    failure_ = outcome.failure;
    return updated;
  }

  // Stage 9: the session and its port are closed, and the board's port opened afresh for the
  // user.
  Stage openConsole() {
    recordStage("interactive console");
    if (Transcript* t = transcript()) {
      t->fileServerRecords(server_->journal());
      t->stopRecording("the interactive console begins (what is typed there is the user's own)");
    }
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

  // The run's transcript, when there is one.
  Transcript* transcript() { return transcript_.transcript.get(); }
  void recordStage(std::string_view name) {
    if (Transcript* t = transcript()) {
      t->stage(name);
    }
  }
  void recordNote(std::string_view text) {
    if (Transcript* t = transcript()) {
      t->note(text);
    }
  }

  // The option values.
  Options options_;
  // Both images as the file checks read them.
  flashing::Images images_;
  platform::Platform& platform_;
  Output& out_;
  // First of the members that the run's threads use: it goes last.
  TranscriptPlace transcript_;
  // The addresses as the address stage settles them; the attempts work on their own copies.
  std::string serverIp_;
  std::string boardIp_;
  // The board's port: the chosen port, then the sketch's port once it has been programmed; and
  // the chosen port's USB serial number, which names the board's note.
  std::string port_;
  std::string serialNumber_;
  // What failed, when every attempt failed.
  std::string failure_;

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
    return kStatusUsage;
  }
  if (options->version) {
    platform.terminal.out().line(fmt::format("zelflash {}", kVersion));
    return kStatusDone;
  }
  configureLogging(options->log);
  Update update(std::move(*options), platform, arguments);
  Stage ended = update.run();
  const int status = ended ? kStatusDone : ended.error().status;
  if (!ended && !ended.error().fatal.empty()) {
    printFatal(err, ended.error().fatal);
  }
  // A failed run's last line on standard error: where its transcript is.
  update.finish(status);
  return status;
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
