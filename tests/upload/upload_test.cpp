#include "upload/upload.h"

#include <cerrno>
#include <sstream>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "bundle.h"
#include "scripted_ports.h"
#include "support/log_capture.h"

namespace zel::upload {
namespace {

namespace fs = std::filesystem;
using test::Listing;
using test::ScriptedPorts;
using test::TempDir;
using Names = std::vector<std::string>;

// Every wait a tenth as long as the product's.
const platform::Pace kQuick(10);

struct ProgramFixture : ::testing::Test {
  void SetUp() override {
    if (!processes) {
      GTEST_SKIP() << "this system has no process facility";
    }
  }
  TempDir dir;
  std::unique_ptr<platform::Processes> processes = platform::makeProcesses();
  std::ostringstream text;
  Output out{text};
};

using Program = ProgramFixture;

// Keeps the message of every log record.
TEST_F(Program, ToolFloodingBothStreamsDoesNotStall) {
  // Its 16,384 lines, each logged, would flood this test's standard error: the log before the
  // program sets it up.
  const int savedLevel = FLAGS_minloglevel;
  FLAGS_minloglevel = google::GLOG_WARNING;
  // 8 MiB in lines on each stream, far beyond what a pipe holds.
  const fs::path tool = dir.path() / "flood";
  test::writeScript(tool,
                    "line=$(head -c 1023 /dev/zero | tr '\\0' x)\n"
                    "i=0\n"
                    "while [ $i -lt 128 ]; do\n"
                    "  j=0; while [ $j -lt 64 ]; do echo \"$line\"; j=$((j+1)); done\n"
                    "  j=0; while [ $j -lt 64 ]; do echo \"$line\" >&2; j=$((j+1)); done\n"
                    "  i=$((i+1))\n"
                    "done\n");
  std::vector<std::string> args{"-v"};
  auto ran = program(out, *processes, tool.string(), args);
  FLAGS_minloglevel = savedLevel;
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  // Nothing of the tool's output is shown.
  EXPECT_EQ(text.str(), "Flashing with command:" + tool.string() + " -v\n");
}

// A tool that fails: the failure keeps its first line and adds the tool's last lines of output,
// up to ten, without empty ones; a line ends at a line feed or a carriage return. Every line goes
// to the log; nothing of it is printed while the tool runs.
TEST_F(Program, AFailureShowsTheToolsLastLinesAndLogsThemAll) {
  const struct {
    const char* name;
    std::string script;
    std::string failure;
    std::vector<std::string> logged;
  } cases[] = {
      {"nothing printed", "exit 3\n", "Executing command: exit status 3", {}},
      {"a few lines on standard output",
       "echo 'Connecting to programmer: .'\necho\necho 'no programmer'\nexit 1\n",
       "Executing command: exit status 1\nConnecting to programmer: .\nno programmer",
       {"avrdude stdout: Connecting to programmer: .", "avrdude stdout: no programmer"}},
      {"thirteen lines on standard error, with CR LF and a progress bar",
       "i=1; while [ $i -le 10 ]; do printf 'line %d\\r\\n' $i >&2; i=$((i+1)); done\n"
       "printf 'Reading | ###\\rReading | ######\\n' >&2\n"
       "printf \"avrdude: can't open config file \\\"x.conf\\\": No such file\" >&2\n"
       "exit 1\n",
       "Executing command: exit status 1\nline 4\nline 5\nline 6\nline 7\nline 8\n"
       "line 9\nline 10\nReading | ###\nReading | ######\n"
       "avrdude: can't open config file \"x.conf\": No such file",
       {}},
  };
  for (const auto& c : cases) {
    zel::test::LogCapture log;
    std::ostringstream shown;
    Output printed{shown};
    const fs::path tool = dir.path() / "fails";
    test::writeScript(tool, c.script);
    std::vector<std::string> args{"-v"};
    auto ran = program(printed, *processes, tool.string(), args);
    ASSERT_FALSE(ran.has_value()) << c.name;
    EXPECT_EQ(ran.error().text(), c.failure) << c.name;
    EXPECT_EQ(shown.str(), "Flashing with command:" + tool.string() + " -v\n") << c.name;
    std::vector<std::string> fromTool;
    for (const auto& record : log.records()) {
      if (record.starts_with("I avrdude ")) {
        fromTool.push_back(record.substr(2));
      }
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(fromTool, c.logged) << c.name;
    } else {
      // Every line, the ones the failure leaves out too.
      EXPECT_EQ(fromTool.size(), c.failure == "Executing command: exit status 3" ? 0u : 13u)
          << c.name;
    }
  }
}

TEST_F(Program, MissingToolFailsAfterTheCommandLine) {
  const fs::path tool = dir.path() / "avr" / "bin" / "avrdude";
  std::vector<std::string> args{"-v"};
  auto ran = program(out, *processes, tool.string(), args);
  ASSERT_FALSE(ran.has_value());
  EXPECT_THAT(ran.error().text(), ::testing::StartsWith("Executing command: "));
  EXPECT_GT(ran.error().text().size(), std::string("Executing command: ").size());
  EXPECT_EQ(text.str(), "Flashing with command:" + tool.string() + " -v\n");
}

TEST_F(Program, DoubleQuotesAreRemovedEverywhere) {
  const fs::path tool = dir.path() / "records";
  test::writeScript(tool, "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
  std::vector<std::string> args{"-P\"acm1\"", "\"two words\"", "plain", "\"\""};
  auto ran = program(out, *processes, "\"" + tool.string() + "\"", args);
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_THAT(args, ::testing::ElementsAre("-Pacm1", "two words", "plain", ""));
  EXPECT_EQ(test::readText(dir.path() / "args"), "-Pacm1\ntwo words\nplain\n\n");
  EXPECT_EQ(text.str(), "Flashing with command:" + tool.string() + " -Pacm1 two words plain \n");
}

TEST_F(Program, HungToolIsKilledAtTheLimit) {
  const fs::path tool = dir.path() / "hangs";
  // The shell becomes the sleep, so its id is the one to look for afterwards.
  test::writeScript(tool,
                    "echo $$ > \"$(dirname \"$0\")/pid\"\n"
                    "echo 'avrdude: butterfly_recv(): programmer is not responding' >&2\n"
                    "exec sleep 1000\n");
  std::vector<std::string> args{"-v"};
  auto ran = program(out, *processes, tool.string(), args, std::chrono::seconds(1));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text(),
            "Executing command: did not end within 1 s, killed\n"
            "avrdude: butterfly_recv(): programmer is not responding");
  EXPECT_EQ(text.str(), "Flashing with command:" + tool.string() + " -v\n");
  // Gone, not left running on the port (unless it never came as far as writing its id).
  if (const std::string pid = test::readText(dir.path() / "pid"); !pid.empty()) {
    EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// A command whose output pipes cannot be made; it must not be started.
class PipeFailingProcesses final : public platform::Processes {
 public:
  bool stdoutFails = false;
  bool started = false;

  std::unique_ptr<platform::Command> command(const fs::path&,
                                             const std::vector<std::string>&) override {
    return std::make_unique<FailingCommand>(*this);
  }

 private:
  class FailingCommand final : public platform::Command {
   public:
    explicit FailingCommand(PipeFailingProcesses& p) : p_(p) {}
    std::expected<Reader*, Error> stdoutPipe() override {
      if (p_.stdoutFails) {
        return fail("Too many open files");
      }
      return &unused_;
    }
    std::expected<Reader*, Error> stderrPipe() override { return fail("Too many open files"); }
    Result start() override {
      p_.started = true;
      return {};
    }
    Result wait() override { return {}; }

   private:
    struct NoBytes final : Reader {
      std::expected<std::size_t, Error> read(std::span<char>) override {
        return fail(Error::endOfFile());
      }
    };
    PipeFailingProcesses& p_;
    NoBytes unused_;
  };
};

TEST(ProgramPipes, AFailedPipeIsWrappedAndNothingStarts) {
  for (bool stdoutFails : {true, false}) {
    PipeFailingProcesses processes;
    processes.stdoutFails = stdoutFails;
    std::ostringstream text;
    Output out(text);
    std::vector<std::string> args{"-v"};
    auto ran = program(out, processes, "avrdude", args);
    ASSERT_FALSE(ran.has_value()) << stdoutFails;
    EXPECT_EQ(ran.error().text(), "Retrieve output: Too many open files") << stdoutFails;
    EXPECT_EQ(text.str(), "") << stdoutFails;
    EXPECT_FALSE(processes.started) << stdoutFails;
  }
}

struct UploadFixture : ::testing::Test {
  void SetUp() override {
    if (!processes) {
      GTEST_SKIP() << "this system has no process facility";
    }
  }
  TempDir execDir;
  std::unique_ptr<platform::Processes> processes = platform::makeProcesses();
  std::ostringstream text;
  Output out{text};

  fs::path avr() const { return execDir.path() / "avr"; }
  // The "Flashing with command:" line for the bootloader on `port`.
  std::string commandLine(const std::string& port) const {
    return "Flashing with command:" + (avr() / "bin" / "avrdude").string() + " -C" +
           avr().string() + "/etc/avrdude.conf -v -patmega32u4 -cavr109 -P" + port +
           " -b57600 -D -Uflash:w:" + (avr() / "ZelSerialTerminal.kst.hex").string() + ":i\n";
  }
};

using Upload = UploadFixture;

TEST_F(Upload, ResetProgramAndTheSketchPort) {
  test::writeScript(avr() / "bin" / "avrdude",
                    "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
  ScriptedPorts ports({// before the touch; gone; the bootloader's port
                       Names{"acm0"}, Names{}, Names{}, Names{"acm1"},
                       // after programming: the bootloader's port; gone; the sketch's port
                       Names{"acm1"}, Names{}, Names{}, Names{"acm2"}});
  auto port = upload(out, ports, *processes, execDir.path(), "acm0", kQuick);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(*port, "acm2");
  EXPECT_EQ(text.str(),
            "Restarting in bootloader mode\nGet port list before reset\n"
            "Wait for the port to disappear\nWait for the port to reappear\n"
            "Found upload port:  acm1\n" +
                commandLine("acm1") +
                "Wait for the port to disappear\nWait for the port to reappear\n"
                "Found upload port:  acm2\n");
  EXPECT_EQ(test::readText(avr() / "bin" / "args"),
            "-C" + avr().string() +
                "/etc/avrdude.conf\n-v\n-patmega32u4\n-cavr109\n-Pacm1\n"
                "-b57600\n-D\n-Uflash:w:" +
                (avr() / "ZelSerialTerminal.kst.hex").string() + ":i\n");
  ASSERT_EQ(ports.touches.size(), 1u);
  EXPECT_EQ(ports.touches[0].name, "acm0");
}

// The 5 s of a sketch whose port does not come, at a tenth of the pace: the bootloader's name, not
// the board's first.
TEST_F(Upload, UnchangedPortAfterProgrammingKeepsTheBootloaderPort) {
  test::writeScript(avr() / "bin" / "avrdude", "exit 0\n");
  ScriptedPorts ports({Names{"acm0"}, Names{}, Names{}, Names{"acm1"}});
  auto port = upload(out, ports, *processes, execDir.path(), "acm0", kQuick);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(*port, "acm1");
  EXPECT_THAT(text.str(), ::testing::EndsWith(commandLine("acm1") +
                                              "Wait for the port to disappear\n[acm1] <nil> \n"
                                              "Wait for the port to reappear\n"));
}

// The board's ports around the tool's run: `before` is listed until the file `mark` exists (the
// tool's last act makes it), `after` from the first listing after that (each script's last entry
// stays). So a script says what the first look after the tool sees, however many listings came
// before it.
class PortsAroundTheTool final : public platform::SerialPorts {
 public:
  PortsAroundTheTool(fs::path mark, std::vector<Listing> before, std::vector<Listing> after)
      : mark_(std::move(mark)), before_(std::move(before)), after_(std::move(after)) {}

  std::expected<std::vector<platform::PortInfo>, Error> detailedList() override {
    return now().detailedList();
  }
  std::expected<std::vector<std::string>, Error> list() override { return now().list(); }
  std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name,
                                                                   int baud) override {
    return now().open(name, baud);
  }

 private:
  ScriptedPorts& now() { return fs::exists(mark_) ? after_ : before_; }

  fs::path mark_;
  ScriptedPorts before_;
  ScriptedPorts after_;
};

// When the bootloader leaves after the tool, its port goes and the sketch's comes a moment later;
// a busy machine may look for the first time only after either. Whenever it looks, the sketch's
// port is found, with the lines of the usual run.
TEST_F(Upload, SketchPortIsFoundWhenTheFirstLookAfterTheToolComesLate) {
  const struct {
    const char* name;
    std::vector<Listing> afterTool;
    std::string sketchPort;
  } cases[] = {
      {"the bootloader's port still there",
       {Names{"S0", "acm1"}, Names{"S0"}, Names{"S0"}, Names{"S0", "acm2"}},
       "acm2"},
      {"the bootloader's port gone",
       {Names{"S0"}, Names{"S0"}, Names{"S0"}, Names{"S0", "acm2"}},
       "acm2"},
      {"the sketch's port there already", {Names{"S0", "acm2"}}, "acm2"},
      {"gone, then back under the bootloader's name",
       {Names{"S0"}, Names{"S0"}, Names{"S0"}, Names{"S0", "acm1"}},
       "acm1"},
  };
  test::writeScript(avr() / "bin" / "avrdude", "touch \"$(dirname \"$0\")/ended\"\n");
  for (const auto& c : cases) {
    fs::remove(avr() / "bin" / "ended");
    std::ostringstream lines;
    Output shown(lines);
    PortsAroundTheTool ports(avr() / "bin" / "ended",
                             {Names{"S0", "acm0"}, Names{"S0"}, Names{"S0"}, Names{"S0", "acm1"}},
                             c.afterTool);

    auto port = upload(shown, ports, *processes, execDir.path(), "acm0", kQuick);

    ASSERT_TRUE(port.has_value()) << c.name << ": " << port.error().text();
    EXPECT_EQ(*port, c.sketchPort) << c.name;
    EXPECT_THAT(lines.str(), ::testing::EndsWith(commandLine("acm1") +
                                                 "Wait for the port to disappear\n"
                                                 "Wait for the port to reappear\n"
                                                 "Found upload port:  " +
                                                 c.sketchPort + "\n"))
        << c.name;
  }
}

TEST_F(Upload, ToolFailureEndsTheStepWithoutAWait) {
  test::writeScript(avr() / "bin" / "avrdude", "exit 1\n");
  ScriptedPorts ports({Names{"acm0"}, Names{}, Names{}, Names{"acm1"}});
  auto port = upload(out, ports, *processes, execDir.path(), "acm0", kQuick);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().text(), "Executing command: exit status 1");
  EXPECT_THAT(text.str(), ::testing::EndsWith("Found upload port:  acm1\n" + commandLine("acm1")));
  // The reset's four listings and the one before the tool started; none after it.
  EXPECT_EQ(ports.listCalls, 5);
}

TEST_F(Upload, ResetFailureComesBackUnchanged) {
  test::writeScript(avr() / "bin" / "avrdude", "touch \"$(dirname \"$0\")/ran\"\n");
  ScriptedPorts ports({Names{"acm0"}});
  ports.openFails = Error::plain("Serial port busy");
  auto port = upload(out, ports, *processes, execDir.path(), "acm0", kQuick);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().text(), "1200bps Touch: Open port acm0: Serial port busy");
  EXPECT_FALSE(fs::exists(avr() / "bin" / "ran"));
}

}  // namespace
}  // namespace zel::upload
