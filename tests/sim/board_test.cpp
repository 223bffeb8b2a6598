// The simulated board checked against itself: its console, its countdowns, its flash rules, its
// TFTP client and its USB ports.
#include "sim/board.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "sim/console_client.h"
#include "sim/images.h"
#include "sim/tiny_tftp_server.h"

namespace zel::sim {
namespace {

using namespace std::chrono_literals;

// The common starting point of the tests here: the fast timing set, the start state chosen by the
// caller. Further faults and settings are put on the result before a Board is built from it.
Scenario fastScenario(Start start = Start::linuxShell) {
  Scenario s;
  s.start = start;
  s.timing = Timing::fast();
  return s;
}

// Opens the port under the name the board has at this moment, since that name is empty after
// unplug() and a new one after plugIn(). The client takes over the opened port.
std::unique_ptr<ConsoleClient> connect(Board& board) {
  auto port = board.serialPorts().open(board.portName(), 115200);
  EXPECT_TRUE(port) << port.error().text();
  return std::make_unique<ConsoleClient>(std::move(*port));
}

// Runs one command at the bootloader prompt and waits for the next prompt.
bool command(ConsoleClient& console, const std::string& line,
             const std::string& prompt = "ab12> ") {
  console.send(line + "\n");
  // The board echoes the sent \n as \r\n. Waiting for that echo first makes sure that the prompt
  // found next is the one that follows this command, not one printed earlier. Without the echo the
  // prompt is not waited for at all.
  return console.waitFor(line + "\r\n") && console.waitFor(prompt);
}

TEST(BoardConsole, LinuxShellEchoesAndEndsLinesInCrLf) {
  Board board(fastScenario());
  auto console = connect(board);
  // An empty line makes the shell print its prompt again, which gives a known place to start from
  // whether or not its first prompt came before the port was opened.
  console->send("\n");
  ASSERT_TRUE(console->waitFor("\r\nroot@Zel:~# "));
  console->send("echo hi\n");
  ASSERT_TRUE(console->waitFor("root@Zel:~# "));
  // The whole exchange in one piece: prompt, echoed command, its output and the next prompt, with
  // each \n turned into \r\n on the way back.
  EXPECT_TRUE(console->transcript().ends_with("\r\nroot@Zel:~# echo hi\r\nhi\r\nroot@Zel:~# "));

  console->send("reboot -f\n");
  ASSERT_TRUE(console->waitFor("reboot: Restarting system\r\n"));
  ASSERT_TRUE(console->waitFor("\r\n\r\nU-Boot 1.1.4"));
  ASSERT_TRUE(console->waitFor("Hit any key to stop autoboot:  3 "));
  ASSERT_TRUE(console->waitFor("\b\b\b 2 "));  // redrawn a second later
  console->send("\n");
  // The counter " 2 " is three characters wide, so three backspaces return to its start and the
  // new value overwrites it. A key redraws it as 0 at once, without passing 1, and the prompt
  // follows on a new line.
  ASSERT_TRUE(console->waitFor("\b\b\b 0 \r\nab12> "));
  // The log of received bytes runs on across the reboot and holds what was sent, with plain \n:
  // the four sends above, joined.
  EXPECT_EQ(board.received(), "\necho hi\nreboot -f\n\n");
}

TEST(BoardConsole, EmptyLineRepeatsOnlyRepeatableCommands) {
  Board board(fastScenario(Start::ubootPrompt));
  auto console = connect(board);
  ASSERT_TRUE(command(*console, "printenv board"));
  // The first prompt may come before or after the port was opened.
  EXPECT_TRUE(console->transcript().ends_with("printenv board\r\nboard=Zel\r\nab12> "));
  console->send("\n");  // repeats printenv
  // The repeated command is not echoed by name: the reply begins with the line end of the empty
  // line and goes straight on to the output.
  ASSERT_TRUE(console->waitFor("\r\nboard=Zel\r\nab12> "));

  ASSERT_TRUE(command(*console, "setenv serverip 192.168.1.10"));
  console->send("\n");  // setenv is not repeated: only a new prompt
  ASSERT_TRUE(console->waitFor("\r\nab12> "));
  ASSERT_TRUE(command(*console, "printenv serverip nothing"));
  // The client's mark lies behind the last text it found, so an empty rest means that nothing came
  // after the prompt that command() waited for.
  EXPECT_EQ(console->sinceMark(), "");
  // One printenv with two names answers for each in turn; the unknown one gives an error line and
  // does not spoil the answer for the known one.
  EXPECT_NE(console->transcript().find(
                "serverip=192.168.1.10\r\n## Error: \"nothing\" not defined\r\nab12> "),
            std::string::npos);
  ASSERT_TRUE(command(*console, "frobnicate"));
  EXPECT_NE(console->transcript().find("Unknown command 'frobnicate' - try 'help'\r\n"),
            std::string::npos);
}

// One form of the autoboot countdown. The instantiation below supplies the cases, and the test
// runs each of them twice, once stopped and once left alone.
struct CountdownCase {
  const char* name;
  AutobootForm form;
  // Holds the number of seconds, so it has to agree with the bootdelay of 2 that the test sets.
  const char* banner;
  // In the three forms with a word, something wrong comes before it: "xzelstop" starts with a
  // stray key, "zelzelstop" with a broken-off beginning of the word itself. The board must still
  // recognise the word at the end, so comparing from the first key on would not do.
  const char* stopInput;
};

class Countdown : public ::testing::TestWithParam<CountdownCase> {};

TEST_P(Countdown, StopsOnItsKeyAndBootsLinuxWhenItRunsOut) {
  const auto& c = GetParam();
  for (bool stop : {true, false}) {
    // A silent board prints nothing until pressReset(), so the console is connected before the
    // first byte of the banner and cannot miss it.
    Scenario s = fastScenario(Start::silent);
    s.oldBuild.form = c.form;
    // Set for every form; the anyKey case stops on a plain "x" all the same.
    s.oldBuild.stopWord = "zelstop";
    s.oldBuild.bootdelay = 2;
    Board board(s);
    auto console = connect(board);
    board.pressReset();
    ASSERT_TRUE(console->waitFor(c.banner)) << c.name << console->transcript();
    if (stop) {
      // Another key first: only the old form stops on it.
      console->send(c.stopInput);
      ASSERT_TRUE(console->waitFor("ab12> ")) << c.name;
      continue;
    }
    // Nothing is sent on this pass. The messages are awaited in the order of the boot: image,
    // hand-over, kernel, then the console of the running system.
    ASSERT_TRUE(console->waitFor("## Booting image at 9f050000 ...\r\n")) << c.name;
    ASSERT_TRUE(console->waitFor("## Transferring control to Linux (at address 80060000) ..."));
    ASSERT_TRUE(console->waitFor("Starting kernel ...\r\n"));
    ASSERT_TRUE(console->waitFor("Please press Enter to activate this console.\r\n"));
    // Linux shows no shell prompt by itself after booting; the Enter it asks for brings the
    // prompt.
    console->send("\n");
    ASSERT_TRUE(console->waitFor("root@Zel:~# "));
  }
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CountdownCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CountdownCase& c, std::ostream* os) {
  *os << c.name;
}

// The lambda at the end turns the case's name into the last part of the test's name. GoogleTest
// wants these names unique and made of letters, digits and underscores, which a new case must keep
// to.
INSTANTIATE_TEST_SUITE_P(
    Forms, Countdown,
    ::testing::Values(
        CountdownCase{"anyKey", AutobootForm::anyKey, "Hit any key to stop autoboot:  2 ", "x"},
        CountdownCase{"typeWord", AutobootForm::typeWord,
                      "Autobooting in 2 seconds, type 'zelstop' to enter u-boot console\r\n",
                      "xzelstop"},
        CountdownCase{"stopWith", AutobootForm::stopWith,
                      "autoboot in 2 seconds (stop with 'zelstop')...\r\n", "zelzelstop\n"},
        CountdownCase{"hiddenWord", AutobootForm::hiddenWord, "autoboot in 2 seconds\r\n",
                      "xzelstop\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// A board at the bootloader prompt with both network addresses set and a TFTP server of its own,
// ready for downloads.
class BoardFlashing : public ::testing::Test {
 protected:
  BoardFlashing() {
    // server_ and scenario_ are built before this body runs, so the port is known here, and it has
    // to be in the scenario before the Board is made from it.
    scenario_.tftpPort = server_.port();
    board_ = std::make_unique<Board>(scenario_);
    console_ = connect(*board_);
    EXPECT_TRUE(command(*console_, "setenv ipaddr 192.168.1.24"));
    // The board prints this address as its server, while the packets go to server_ on the port
    // given in tftpPort.
    EXPECT_TRUE(command(*console_, "setenv serverip 192.168.1.10"));
  }
  // Closes the port while the board still exists. The members then go in reverse order: client,
  // board, scenario, server.
  ~BoardFlashing() override { console_->close(); }

  // The transcript from an offset that a test took as its size before sending. An offset beyond
  // the end would make substr throw.
  std::string since(std::size_t from) const { return console_->transcript().substr(from); }

  // Declared first so that it is destroyed last and outlives the board that downloads from it.
  TinyTftpServer server_;
  Scenario scenario_ = fastScenario(Start::ubootPrompt);
  std::unique_ptr<Board> board_;
  std::unique_ptr<ConsoleClient> console_;
};

TEST_F(BoardFlashing, DownloadsEraseAndCopyFollowNorRules) {
  const std::size_t size = 0x23456;  // 144470 bytes: three sectors, the last one partly
  auto image = makeSystemImage(size, 3);
  server_.addFile("sys.bin", image);

  std::size_t mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "tftp 0x80060000 sys.bin"));
  // 144470 bytes in blocks of 1468 make 98 full blocks and one of 606, 99 in all, shown as ten
  // hashes. The size is printed in decimal and in hex.
  EXPECT_EQ(since(mark),
            "tftp 0x80060000 sys.bin\r\nUsing eth0 device\r\nTFTP from server 192.168.1.10; our "
            "IP address is 192.168.1.24\r\nFilename 'sys.bin'.\r\nLoad address: 0x80060000\r\n"
            "Loading: ##########\r\ndone\r\nBytes transferred = 144470 (23456 hex)\r\nab12> ");
  // The file name, the transfer mode, then the options as pairs of name and value. The failures
  // tested further down come from a server that answers these two options with other values.
  EXPECT_EQ(server_.lastRequest(),
            (std::vector<std::string>{"sys.bin", "octet", "timeout", "5", "blksize", "1468"}));
  EXPECT_EQ(board_->memory(0x80060000, size), image);
  ASSERT_TRUE(command(*console_, "printenv fileaddr filesize"));
  // A download leaves its address and size in the environment, in hex without 0x. U-Boot reads
  // numbers as hex, so $fileaddr and $filesize can be used in the copies below as they are.
  EXPECT_NE(since(mark).find("fileaddr=80060000\r\nfilesize=23456\r\n"), std::string::npos);

  // Copying onto flash that was never erased stops at the first byte that would need a bit
  // set again.
  mark = console_->transcript().size();
  // The echo shows the variables as typed, not their values, so command() can wait for the very
  // line it sent.
  ASSERT_TRUE(command(*console_, "cp.b $fileaddr 0x9f050000 $filesize"));
  EXPECT_EQ(since(mark),
            "cp.b $fileaddr 0x9f050000 $filesize\r\nCopy to Flash... Flash not Erased\r\nab12> ");
  EXPECT_NE(board_->memory(0x9f050000, size), image);

  mark = console_->transcript().size();
  // A length after + is rounded up to whole sectors of 0x10000: 0x9f050000 + 0x23456 ends at
  // 0x9f073455, inside the third sector, so the erase runs to 0x9f07ffff and prints three dots.
  ASSERT_TRUE(command(*console_, "erase 0x9f050000 +0x23456"));
  EXPECT_EQ(since(mark),
            "erase 0x9f050000 +0x23456\r\n\r\nErase Flash from 0x9f050000 to 0x9f07ffff in "
            "Bank # 1 \r\n... done\r\nErased 3 sectors\r\nab12> ");
  // The whole third sector is erased, also the part behind the image.
  EXPECT_EQ(board_->memory(0x9f050000, 0x30000), std::vector<std::uint8_t>(0x30000, 0xff));
  mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "cp.b $fileaddr 0x9f050000 $filesize"));
  EXPECT_EQ(since(mark), "cp.b $fileaddr 0x9f050000 $filesize\r\nCopy to Flash... done\r\nab12> ");
  // flash() starts at offset 0 where the address space has 0x9f000000, so 0x9f050000 is offset
  // 0x50000.
  auto flash = board_->flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x50000));
  // The byte right behind the image is still erased: the copy wrote exactly $filesize bytes.
  EXPECT_EQ(flash[0x50000 + size], 0xff);
  // The same bytes again need no bit set: the flash takes them.
  ASSERT_TRUE(command(*console_, "cp.b $fileaddr 0x9f050000 $filesize"));
  EXPECT_TRUE(console_->transcript().ends_with("Copy to Flash... done\r\nab12> "));
  // The bootloader and its environment are untouched.
  EXPECT_EQ(board_->bootloaderKind(), Board::BootloaderKind::old);
  // The environment lies in the sector at 0x9f040000, directly below the range erased above, so an
  // erase reaching one sector too low would show here.
  EXPECT_TRUE(board_->savedEnvironment());

  // Commands that must be turned down, each with its exact message. The + form and the form with
  // an end address report a range in RAM differently. In the last one the destination begins in
  // flash, but 0x200 bytes from 0x9fffff00 end at 0xa00000ff.
  struct {
    const char* command;
    const char* reply;
  } const refused[] = {
      {"erase 0x9f050100 +0x100", "Error: start address not on sector boundary\r\n"},
      {"erase 0x80060000 +0x100",
       "Error: end address (0x800600ff) not in flash!\r\nBad address format\r\n"},
      {"erase 0x9f050000 0x9f050fff", "Error: end address not on sector boundary\r\n"},
      {"erase 0x80000000 0x800fffff", "Error: start and/or end address not on sector boundary\r\n"},
      {"erase 0x9f0z0000 +0x10000", "Bad address format\r\n"},
      {"cp.b 0x80060000 0x9fffff00 0x200", "Copy to Flash... Outside available Flash\r\n"},
  };
  for (const auto& r : refused) {
    mark = console_->transcript().size();
    ASSERT_TRUE(command(*console_, r.command)) << r.command;
    // Echo, message and prompt must be all there is: a refused command prints no progress and no
    // "done".
    EXPECT_EQ(since(mark), std::string(r.command) + "\r\n" + r.reply + "ab12> ") << r.command;
  }
  // None of the refused commands has changed the image written before.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), board_->flash().begin() + 0x50000));
}

TEST_F(BoardFlashing, DownloadFailuresPrintWhatTheBootloaderPrints) {
  server_.addFile("empty.bin", {});
  server_.addFile("big.bin", std::vector<std::uint8_t>(5000, 1));
  // A value no download here would set, so that the check after the empty file can tell an
  // untouched filesize from one set to 0.
  ASSERT_TRUE(command(*console_, "setenv filesize 1234"));

  std::size_t mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "tftp 0x80060000 empty.bin"));
  EXPECT_EQ(since(mark).find("Bytes transferred"), std::string::npos);
  // Even an empty file takes one data block, which shows as one hash, and the download counts as
  // done; only the line with the size is left out.
  EXPECT_NE(since(mark).find("Loading: #\r\ndone\r\n"), std::string::npos) << since(mark);
  ASSERT_TRUE(command(*console_, "printenv filesize"));
  EXPECT_NE(since(mark).find("filesize=1234\r\n"), std::string::npos);

  mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "tftp 0x80060000 missing.bin"));
  // The server's own text and error code are passed on, and an error from the server ends the
  // command without another try.
  EXPECT_NE(since(mark).find("Loading: \r\nTFTP error: 'File not found' (1)\r\nNot retrying...\r\n"
                             "ab12> "),
            std::string::npos);

  // The board asks for 1468 bytes a block. An answer with more is refused before any data is
  // loaded, so no hash appears.
  server_.setOfferedBlockSize(2048);
  mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "tftp 0x80060000 big.bin"));
  EXPECT_NE(since(mark).find("Loading: Invalid blk size(=2048)\r\nab12> "), std::string::npos);
  // The server's thread takes the ERROR packet in its own time.
  for (int i = 0; i < 200 && server_.errorsReceived().empty(); ++i) {
    // At most 200 waits of 10 ms, two seconds in all; if nothing has come by then, the comparison
    // below fails.
    std::this_thread::sleep_for(10ms);
  }
  // Code 8 is TFTP's code for a refused option negotiation.
  EXPECT_EQ(server_.errorsReceived(), std::vector<int>{8});

  // The block size is made acceptable again, so that the timeout alone is wrong: the board asked
  // for 5 seconds and gets 3.
  server_.setOfferedBlockSize(1468);
  server_.setOfferedTimeout(3);
  mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "tftp 0x80060000 big.bin"));
  EXPECT_NE(since(mark).find("Loading: Invalid timeout val(=3 s)\r\nab12> "), std::string::npos);

  server_.setSilent(true);
  mark = console_->transcript().size();
  // Ten resends, each after the board's retry interval.
  console_->send("tftp 0x80060000 big.bin\n");
  // Each T stands for one timeout. The wait is given 20 seconds because the ten intervals add up
  // before the prompt returns.
  ASSERT_TRUE(console_->waitFor("Retry count exceeded; starting again\r\nab12> ", 20s));
  EXPECT_NE(since(mark).find("Loading: T T T T T T T T T T \r\nRetry count exceeded; starting "
                             "again\r\nab12> "),
            std::string::npos);
}

TEST(BoardFaults, DownloadReportsAnotherSize) {
  TinyTftpServer server;
  server.addFile("sys.bin", std::vector<std::uint8_t>(3000, 7));
  Scenario s = fastScenario(Start::ubootPrompt);
  s.tftpPort = server.port();
  // One byte less than was sent: 3000 becomes 2999, which is bb7 in hex, both in the printed line
  // and in filesize.
  s.downloadSizeError = -1;
  Board board(s);
  auto console = connect(board);
  // Both lines go out at once and wait in the board's input. That works for setenv, but text
  // behind the tftp line could be lost, because a download drops what is typed during it.
  console->send("setenv ipaddr 192.168.1.24\nsetenv serverip 192.168.1.10\n");
  console->send("tftp 0x80060000 sys.bin\n");
  EXPECT_TRUE(console->waitFor("Bytes transferred = 2999 (bb7 hex)\r\n"));
  ASSERT_TRUE(command(*console, "printenv filesize"));
  EXPECT_NE(console->transcript().find("filesize=bb7\r\n"), std::string::npos);
}

// The board's faults that change what its bootloader prints, each against the default.
class BootloaderFaults : public ::testing::Test {
 protected:
  // A board at the prompt of `build`, which lies in flash.
  void start(const BootloaderBuild& build) {
    Scenario s = fastScenario(Start::ubootPrompt);
    s.installedBuild = build;
    s.installedInFlash = true;
    s.tftpPort = server_.port();
    // On a second start() the old board goes here, while console_ still holds the client connected
    // to it. Tests that loop therefore close the console at the end of each round.
    board_ = std::make_unique<Board>(s);
    console_ = connect(*board_);
    // The builds have different prompts, "ab12> " and "kestrel> ", and reply() needs the right one
    // to know where an answer ends.
    prompt_ = build.prompt + "> ";
  }
  // Gives a fresh description each time, which a test alters before it passes it to start();
  // changes made afterwards would not reach the board.
  static BootloaderBuild installed() {
    return installedBootloader(makeBootloaderImage(0x30000, 99));
  }
  // The reply to `line`, from its echo to the next prompt.
  std::string reply(const std::string& line) {
    std::size_t mark = console_->transcript().size();
    EXPECT_TRUE(command(*console_, line, prompt_)) << line << console_->transcript();
    const std::string t = console_->transcript();
    // Searching from the mark skips whatever came before the echo, such as a late first prompt. If
    // the echo is missing, find() gives npos, and the min turns that into an empty reply where
    // substr would throw.
    return t.substr(std::min(t.find(line + "\r\n", mark), t.size()));
  }

  TinyTftpServer server_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<ConsoleClient> console_;
  std::string prompt_;
};

TEST_F(BootloaderFaults, ProtectedSectorsAreSkippedByEraseAndRefusedByCopy) {
  BootloaderBuild build = installed();
  // Sectors are named by their first address. These are the first two of the four that the erase
  // below covers.
  build.protectedSectors = {0x9f000000, 0x9f010000};
  start(build);
  const auto before = board_->memory(0x9f000000, 0x40000);
  // Erased sectors counted, protected ones among them; a dot for each sector really erased.
  EXPECT_EQ(
      reply("erase 0x9f000000 +0x40000"),
      "erase 0x9f000000 +0x40000\r\n\r\nErase Flash from 0x9f000000 to 0x9f03ffff in Bank # 1 "
      "- Warning: 2 protected sectors will not be erased!\r\n.. done\r\nErased 4 sectors\r\n"
      "kestrel> ");
  EXPECT_EQ(board_->memory(0x9f000000, 0x20000),
            std::vector<std::uint8_t>(before.begin(), before.begin() + 0x20000));
  // The two unprotected sectors were erased although the range began with protected ones: a
  // protected sector is skipped and does not end the command.
  EXPECT_EQ(board_->memory(0x9f020000, 0x20000), std::vector<std::uint8_t>(0x20000, 0xff));
  // With nothing but a protected sector in the range there is no dot at all, yet the count still
  // says 1.
  EXPECT_EQ(
      reply("erase 0x9f010000 +0x10000"),
      "erase 0x9f010000 +0x10000\r\n\r\nErase Flash from 0x9f010000 to 0x9f01ffff in Bank # 1 "
      "- Warning: 1 protected sectors will not be erased!\r\n done\r\nErased 1 sectors\r\n"
      "kestrel> ");

  // A copy that touches a protected sector writes nothing at all; one beside them writes.
  EXPECT_EQ(reply("cp.b 0x80060000 0x9f01fff0 0x20"),
            "cp.b 0x80060000 0x9f01fff0 0x20\r\nCopy to Flash... Can't write to protected Flash "
            "sectors\r\nkestrel> ");
  // The copy covered 16 bytes on each side of 0x9f020000. The upper 16 could have been written but
  // are still erased, so protection is checked for the whole range before the first byte goes in.
  EXPECT_EQ(board_->memory(0x9f020000, 0x10), std::vector<std::uint8_t>(0x10, 0xff));
  EXPECT_EQ(reply("cp.b 0x80060000 0x9f020000 0x20"),
            "cp.b 0x80060000 0x9f020000 0x20\r\nCopy to Flash... done\r\nkestrel> ");
  // The image is 0x30000 bytes long and its last third has been erased, so flash no longer holds a
  // whole bootloader. The running one still answers at its prompt.
  EXPECT_EQ(board_->bootloaderKind(), Board::BootloaderKind::none);
}

TEST_F(BootloaderFaults, SaveenvEndsWithItsResultAndAFailureLeavesNoEnvironment) {
  struct {
    const char* name;
    // Selects the old build, whose text differs in two places: a line break after "Saving
    // Environment to Flash..." and no closing OK.
    bool old;
    bool fails;
    const char* reply;
  } const cases[] = {
      {"installed", false, false,
       "saveenv\r\nSaving Environment to Flash... Un-Protected 1 sectors\r\nErasing Flash...\r\n. "
       "done\r\nErased 1 sectors\r\nWriting to Flash... done\r\nProtected 1 sectors\r\nOK\r\n"},
      {"old", true, false,
       "saveenv\r\nSaving Environment to Flash...\r\nUn-Protected 1 sectors\r\nErasing "
       "Flash...\r\n. done\r\nErased 1 sectors\r\nWriting to Flash... done\r\nProtected 1 "
       "sectors\r\n"},
      {"installed, failing", false, true,
       "saveenv\r\nSaving Environment to Flash... Un-Protected 1 sectors\r\nErasing Flash...\r\n. "
       "done\r\nErased 1 sectors\r\nWriting to Flash... Flash buffer write timeout at address "
       "9f040000 data ffffffff\r\nTimeout writing to Flash\r\nProtected 1 sectors\r\nFailed "
       "(1)\r\n"},
  };
  for (const auto& c : cases) {
    // The old build too goes through start(), as the build that lies in flash.
    BootloaderBuild build = c.old ? oldBootloader() : installed();
    build.saveenvFails = c.fails;
    start(build);
    // A value that differs from the default, so that the check below sees this environment saved
    // and not an earlier one.
    ASSERT_TRUE(command(*console_, "setenv board Zel2", prompt_));
    EXPECT_EQ(reply("saveenv"), c.reply + prompt_) << c.name;
    auto saved = board_->savedEnvironment();
    // The failing write comes after the erase, so the former environment is gone as well and
    // nothing can be read back.
    EXPECT_EQ(saved.has_value(), !c.fails) << c.name;
    if (saved) {
      EXPECT_EQ(saved->at("board"), "Zel2") << c.name;
    }
    // Must come before the next start(), which destroys the board this client is connected to.
    console_->close();
  }
}

TEST_F(BootloaderFaults, Crc32InAnotherForm) {
  for (bool other : {false, true}) {
    BootloaderBuild build = installed();
    build.crc32OtherForm = other;
    start(build);
    // The expected sum is taken from the board's own memory. It is padded to eight digits, as the
    // board prints it, so a sum with leading zeros compares equal too.
    const auto crc = fmt::format("{:08x}", crc32(board_->memory(0x9f000000, 0x30000)));
    // The range is shown with its last address included: 0x9f000000 + 0x30000 - 1 is 9f02ffff.
    EXPECT_EQ(reply("crc32 0x9f000000 0x30000"),
              "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff" +
                  (other ? ": 0x" + crc : " ==> " + crc) + "\r\nkestrel> ");
    console_->close();
  }
}

TEST_F(BootloaderFaults, HandOverOfABuildThatPrintsOnlyStartingKernel) {
  BootloaderBuild build = installed();
  build.handOver = "Starting kernel ...";
  start(build);
  // Sent without command(), because a successful bootm does not come back to the prompt.
  console_->send("bootm 0x9f050000\n");
  ASSERT_TRUE(console_->waitFor("Please press Enter to activate this console.\r\n"));
  // Linux is up by now, so everything the bootloader had to say is in the transcript and the
  // absence of a text means something.
  const std::string t = console_->transcript();
  EXPECT_NE(t.find("No initrd\r\nStarting kernel ...\r\n\r\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Transferring control"), std::string::npos) << t;
}

TEST(BoardFaults, WriteThatTimesOutHalfway) {
  Scenario s = fastScenario(Start::ubootPrompt);
  s.writeTimeout = 1;  // the second copy into flash
  Board board(s);
  auto console = connect(board);
  // The source of both copies is flash itself, so the test needs no server. Its content is kept
  // here for the comparison at the end.
  auto image = board.memory(0x9f000000, 0x20000);
  // Copies are counted from 0: the small one is number 0 and succeeds, the large one is number 1.
  // That one spans two sectors and stops halfway, 0x10000 bytes in, at 0x9f130000.
  for (const char* line : {"erase 0x9f100000 +0x40000", "cp.b 0x9f000000 0x9f100000 0x100",
                           "cp.b 0x9f000000 0x9f120000 0x20000"}) {
    ASSERT_TRUE(command(*console, line)) << line;
  }
  // The report names the sector it stopped in, and that sector's first word.
  EXPECT_TRUE(console->transcript().ends_with(
      "cp.b 0x9f000000 0x9f120000 0x20000\r\nCopy to Flash... Flash buffer write timeout at "
      "address 9f130000 data ffffffff\r\nTimeout writing to Flash\r\nab12> "))
      << console->transcript();
  // What was written before the timeout stays in flash; the sector after it, checked next, is
  // still erased.
  EXPECT_EQ(board.memory(0x9f120000, 0x10000),
            std::vector<std::uint8_t>(image.begin(), image.begin() + 0x10000));
  EXPECT_EQ(board.memory(0x9f130000, 0x10000), std::vector<std::uint8_t>(0x10000, 0xff));
}

TEST_F(BoardFlashing, PingAnswersOnlyForTheAcceptedHost) {
  std::size_t mark = console_->transcript().size();
  ASSERT_TRUE(command(*console_, "ping 192.168.1.10"));
  ASSERT_TRUE(command(*console_, "ping 192.168.1.11"));
  // One comparison covers both pings, so nothing may be printed between them. The address that
  // does not answer fails at the ARP stage, before any echo could be awaited.
  EXPECT_EQ(since(mark),
            "ping 192.168.1.10\r\nUsing eth0 device\r\nhost 192.168.1.10 is alive\r\nab12> "
            "ping 192.168.1.11\r\nUsing eth0 device\r\n\r\nARP Retry count exceeded; starting "
            "again\r\nping failed; host 192.168.1.11 is not "
            "alive\r\nab12> ");
}

// What U-Boot does with the console while it works, as Debian's U-Boot does it
// (real_uboot_tests): an empty line repeats cp, tftp and crc32 but not erase; Ctrl-C at the
// prompt prints "<INTERRUPT>", and the hush parser forgets the last command (the old build's
// simple parser keeps it); the network loop drops whatever comes
// and stops on a Ctrl-C; the flash driver takes one byte before each sector it erases and after
// each 64 KiB it writes, and stops on a Ctrl-C; one that polls nothing leaves it all for the
// prompt.
TEST(BoardConsole, WhatTheConsoleDoesWhileUbootWorks) {
  // One situation for each entry: commands that prepare the board, a burst of input, the output
  // expected from it and, where that is not proof enough, a further command.
  const struct Case {
    const char* what;
    std::vector<std::string> setUp;  // commands run first, each to its prompt
    // What stands behind the first line end arrives while the first command is at work. With
    // "setenv q 1" behind an erase of two sectors, the driver takes one byte before each, the "s"
    // and the "e", and the prompt is left with "tenv q 1".
    std::string typed;               // sent at once
    std::string shows;               // what follows the echo of the typed text's first line
    // Left empty when the output of the typed text already shows everything.
    std::string then;                // a command run after it, and what it shows
    std::string thenShows;
    enum { plain, silentServer, ignoresConsole, hushParser } extra = plain;
  } cases[] = {
      {"an empty line repeats a copy into flash",
       {"erase 0x9f100000 +0x10000", "cp.b 0x80060000 0x9f100000 0x100"},
       "\n",
       "\r\nCopy to Flash... done\r\nab12> ",
       "",
       ""},
      {"an empty line repeats a download",
       {"tftp 0x80060000 small.bin"},
       "\n",
       "\r\nUsing eth0 device\r\n",
       "",
       ""},
      {"an empty line repeats crc32",
       {"crc32 0x9f100000 0x10"},
       "\n",
       "\r\nCRC32 for 9f100000 ... 9f10000f ==> 3fb3c61a\r\nab12> ",
       "",
       ""},
      {"an empty line does not repeat an erase",
       {"erase 0x9f100000 +0x10000"},
       "\n",
       "\r\nab12> ",
       "",
       ""},
      {"Ctrl-C at the prompt: the simple parser keeps the last command",
       {"crc32 0x9f100000 0x10"},
       "\x03\n",
       "<INTERRUPT>\r\nab12> \r\nCRC32 for 9f100000 ... 9f10000f ==> 3fb3c61a\r\nab12> ",
       "",
       "",
       Case::plain},
      {"Ctrl-C at the prompt: the hush parser forgets the last command",
       {"crc32 0x9f100000 0x10"},
       "\x03\n",
       "<INTERRUPT>\r\nab12> \r\nab12> ",
       "",
       "",
       Case::hushParser},
      {"text during a ping that nobody's ARP answers is lost",
       {},
       "ping 192.168.1.11\nsetenv lost 1\n",
       "Using eth0 device\r\n\r\nARP Retry count exceeded; starting again\r\nping failed; host "
       "192.168.1.11 is not alive\r\nab12> ",
       "printenv lost",
       "## Error: \"lost\" not defined\r\n"},
      {"a ping without an echo gives up with no word of ARP",
       {},
       "ping 192.168.1.12\n",
       "Using eth0 device\r\nping failed; host 192.168.1.12 is not alive\r\nab12> ",
       "",
       ""},
      {"Ctrl-C ends a ping",
       {},
       "ping 192.168.1.11\n\x03",
       "Using eth0 device\r\n\r\nAbort\r\nping failed; host 192.168.1.11 is not alive\r\nab12> ",
       "",
       ""},
      {"Ctrl-C ends a download",
       {},
       "tftp 0x80060000 small.bin\n\x03",
       "Using eth0 device\r\nTFTP from server 192.168.1.10; our IP address is 192.168.1.24\r\n"
       "Filename 'small.bin'.\r\nLoad address: 0x80060000\r\nLoading: \r\nAbort\r\nab12> ",
       "",
       "",
       Case::silentServer},
      {"Ctrl-C ends an erase before its first sector",
       {"erase 0x9f100000 +0x10000", "cp.b 0x80060000 0x9f100000 0x100"},
       "erase 0x9f100000 +0x20000\n\x03",
       "\r\nErase Flash from 0x9f100000 to 0x9f11ffff in Bank # 1 \r\n\r\nab12> ",
       "crc32 0x9f100000 0x100",
       "==> 0d968558\r\n"},  // the zeros the copy wrote are still there
      {"an erase takes one byte before each sector",
       {},
       "erase 0x9f100000 +0x20000\nsetenv q 1\n",
       "\r\nErase Flash from 0x9f100000 to 0x9f11ffff in Bank # 1 \r\n.. done\r\nErased 2 "
       "sectors\r\nab12> tenv q 1\r\nUnknown command 'tenv' - try 'help'\r\n",
       "",
       ""},
      {"Ctrl-C ends a copy into flash",
       {"erase 0x9f100000 +0x10000"},
       "cp.b 0x80060000 0x9f100000 0x100\n\x03",
       "Copy to Flash... Flash Programming Aborted\r\nab12> ",
       "",
       ""},
      {"a flash driver that polls nothing leaves the Ctrl-C to the prompt",
       {},
       "erase 0x9f100000 +0x10000\n\x03",
       "\r\nErase Flash from 0x9f100000 to 0x9f10ffff in Bank # 1 \r\n. done\r\nErased 1 "
       "sectors\r\nab12> <INTERRUPT>\r\nab12> ",
       "",
       "",
       Case::ignoresConsole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and a new board for each case, so that no flash content, variable or last
    // command carries over from the one before.
    TinyTftpServer server;
    server.addFile("small.bin", std::vector<std::uint8_t>(0x100, 0x5a));
    Scenario s = fastScenario(Start::ubootPrompt);
    s.tftpPort = server.port();
    s.pingNoEcho = {"192.168.1.12"};
    s.flashIgnoresConsole = c.extra == Case::ignoresConsole;
    s.oldBuild.simpleParser = c.extra != Case::hushParser;
    // A silent server keeps the small download waiting, so that the Ctrl-C finds it still running.
    server.setSilent(c.extra == Case::silentServer);
    Board board(s);
    auto console = connect(board);
    ASSERT_TRUE(command(*console, "setenv ipaddr 192.168.1.24"));
    ASSERT_TRUE(command(*console, "setenv serverip 192.168.1.10"));
    for (const std::string& line : c.setUp) {
      ASSERT_TRUE(command(*console, line)) << line;
    }
    const std::size_t mark = console->transcript().size();
    console->send(c.typed);
    // The echoed part of the input, up to the first line end or Ctrl-C. For "\n" and "\x03\n" it
    // is empty.
    const std::string firstLine = c.typed.substr(0, c.typed.find_first_of("\n\x03"));
    // A command's echo ends in \r\n, which is added here. When the first line is empty nothing is
    // added, and the case's own text has to begin with whatever the board prints first.
    const std::string expected = firstLine + (firstLine.empty() ? "" : "\r\n") + c.shows;
    ASSERT_TRUE(console->waitFor(expected)) << console->transcript().substr(mark);
    // waitFor() accepts the text wherever it turns up; this demands that it begins exactly at the
    // mark, with nothing printed before it.
    EXPECT_EQ(console->transcript().substr(mark, expected.size()), expected);
    if (!c.then.empty()) {
      ASSERT_TRUE(command(*console, c.then));
      // Searched from the mark, so that output of the preparing commands cannot satisfy it.
      EXPECT_NE(console->transcript().find(c.thenShows, mark), std::string::npos)
          << console->transcript().substr(mark);
    }
  }
}

TEST(BoardReset, ComesUpWithTheBootloaderThatLiesInFlash) {
  TinyTftpServer server;
  Scenario s = fastScenario(Start::ubootPrompt);
  // The same bytes serve as the file to download and as the image that installedBuild describes,
  // which is how the board can recognise them in flash.
  auto installed = makeBootloaderImage(0x30000, 99);
  s.installedBuild = installedBootloader(installed);
  s.installedBuild.bootdelay = 1;
  s.tftpPort = server.port();
  server.addFile("u-boot.bin", installed);
  Board board(s);
  auto console = connect(board);
  // The order matters: the image is in RAM before the old bootloader is erased, and the running
  // one carries on at its prompt with its flash gone. The last erase removes the saved
  // environment, which leads to the CRC warning after the reset.
  for (const char* line : {"setenv ipaddr 192.168.1.24", "setenv serverip 192.168.1.10",
                           "tftp 0x80060000 u-boot.bin", "erase 0x9f000000 +0x40000",
                           "cp.b $fileaddr 0x9f000000 $filesize", "erase 0x9f040000 +0x10000"}) {
    ASSERT_TRUE(command(*console, line)) << line << console->transcript();
  }
  // The kind is judged by what lies in flash, so it changes with the copy, before any reset; the
  // prompt until then is still the old one.
  EXPECT_EQ(board.bootloaderKind(), Board::BootloaderKind::installed);
  EXPECT_FALSE(board.savedEnvironment());
  console->send("reset\n");
  ASSERT_TRUE(console->waitFor("resetting ...\r\n"));
  ASSERT_TRUE(console->waitFor("U-Boot 2018.03-kestrel"));
  ASSERT_TRUE(console->waitFor("*** Warning - bad CRC, using default environment\r\n"));
  // The number is the bootdelay of 1 set above, and the word is the one the new build waits for.
  ASSERT_TRUE(console->waitFor(
      fmt::format("autoboot in 1 seconds (stop with '{}')...\r\n", kInstalledStopWord)));
  console->send(std::string(kInstalledStopWord) + "\n");
  ASSERT_TRUE(console->waitFor("kestrel> "));
  ASSERT_TRUE(command(*console, "setenv board Zel", "kestrel> "));
  ASSERT_TRUE(command(*console, "saveenv", "kestrel> "));
  EXPECT_TRUE(console->transcript().ends_with("Protected 1 sectors\r\nOK\r\nkestrel> "));
  auto saved = board.savedEnvironment();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("board"), "Zel");
  // The ipaddr typed earlier was not saved before the reset, so this one comes from the default
  // environment: saveenv writes all variables, not just the changed one.
  EXPECT_EQ(saved->count("ipaddr"), 1u);

  // A bootloader region that holds neither image: the board stays silent.
  ASSERT_TRUE(command(*console, "erase 0x9f000000 +0x10000", "kestrel> "));
  // Erasing the first of the image's three sectors is enough to leave no bootloader to start.
  console->send("reset\n");
  ASSERT_TRUE(console->waitFor("resetting ...\r\n"));
  EXPECT_EQ(board.bootloaderKind(), Board::BootloaderKind::none);
  console->send("\n");
  // A wait that has to run out, kept short because its full length is spent whenever the test
  // passes.
  EXPECT_FALSE(console->waitFor("kestrel> ", 300ms));
}

TEST(BoardPorts, ListVanishAndComeBackUnderNewNames) {
  // A hung board prints nothing: a shell's first prompt could reach the reads below before the
  // vanishing or the close that must end them.
  Scenario s = fastScenario(Start::silent);
  Board board(s);
  board.addPort({"/dev/ttyS0", false, "", "", ""});
  auto listed = board.serialPorts().detailedList();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The board's own port comes before the added one and carries USB ids and a serial number, which
  // the plain port leaves empty.
  EXPECT_EQ((*listed)[0], (platform::PortInfo{"/dev/ttyACM0", true, "7f5a", "8c21", "ZEL0000001"}));

  auto port = board.serialPorts().open("/dev/ttyACM0", 115200);
  ASSERT_TRUE(port);
  // The first port is still open, and a port can be held by one opener at a time. This error
  // differs from the one for a name that does not exist.
  auto second = board.serialPorts().open("/dev/ttyACM0", 115200);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Serial port busy");
  EXPECT_EQ(board.serialPorts().open("/dev/ttyACM9", 115200).error().text(),
            "Serial port not found");

  zel::JThread reader([&] {
    char buffer[16];
    EXPECT_FALSE((*port)->read(buffer));  // ended by the vanishing
  });
  // The reader may be waiting already or may not have begun; in both cases its read has to fail,
  // or the join would hang.
  board.unplug();
  reader.join();
  EXPECT_FALSE((*port)->write("\n"));
  EXPECT_EQ(board.portName(), "");
  board.plugIn();
  // The first port object is still open here, and the device returns under the next number.
  // Whoever wants to go on must ask for the name again and open anew.
  EXPECT_EQ(board.portName(), "/dev/ttyACM1");
  // Closing a port whose device has vanished still succeeds.
  EXPECT_TRUE((*port)->close());

  // A read pending when the port is closed ends.
  auto again = board.serialPorts().open("/dev/ttyACM1", 115200);
  ASSERT_TRUE(again);
  // Declared after the port, so it is destroyed before it, and the thread does not outlive the
  // port it reads from.
  zel::JThread pending([&] {
    char buffer[16];
    EXPECT_FALSE((*again)->read(buffer));
  });
  EXPECT_TRUE((*again)->close());
}

TEST(BoardPorts, VanishesMidSessionWhenTheConsoleGetsTheFaultsText) {
  Scenario s = fastScenario(Start::ubootPrompt);
  // The board watches the bytes it receives and drops off USB when this text appears in them. The
  // printenv before it shows that the session worked until then.
  s.vanishOnReceived = "tftp";
  Board board(s);
  auto console = connect(board);
  ASSERT_TRUE(command(*console, "printenv board"));
  console->send("tftp 0x80060000 x.bin\n");
  EXPECT_FALSE(console->waitFor("Using eth0 device", 300ms));
  EXPECT_FALSE(console->port().write("\n"));  // the device has gone
  EXPECT_EQ(board.portName(), "");
}

TEST(BoardPorts, FreshBoardRelaysNothingAndNoiseComesAtPowerOn) {
  Scenario fresh = fastScenario(Start::ubootPrompt);
  // Without the sketch the port can be opened and written to, but nothing passes between it and
  // the board: no prompt comes back, and received() stays empty.
  fresh.sketchRunning = false;
  Board board(fresh);
  {
    auto console = connect(board);
    console->send("printenv\n");
    EXPECT_FALSE(console->waitFor("ab12>", 200ms));
    EXPECT_EQ(board.received(), "");
  }

  Scenario noisy = fastScenario(Start::silent);
  // The length is given because of the zero byte in the middle; built from the literal alone, the
  // string would end after the first byte.
  noisy.noise = std::string("\xff\x00\xfe", 3);
  Board noisyBoard(noisy);
  auto console = connect(noisyBoard);
  noisyBoard.pressReset();
  // The noise comes before the banner, so once this text is there the first five bytes are
  // complete: three of noise, then the line end that opens the bootloader's output.
  ASSERT_TRUE(console->waitFor("Hit any key"));
  EXPECT_EQ(console->transcript().substr(0, 5), std::string("\xff\x00\xfe\r\n", 5));
}

}  // namespace
}  // namespace zel::sim
