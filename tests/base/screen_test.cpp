#include "base/screen.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/jthread.h"

namespace zel {
namespace {

// What a terminal shows of `bytes`, a row per line with trailing blanks cut: a carriage return
// goes back to the row's start, a line feed starts the next row there (as a terminal's output
// processing makes it), every other byte overwrites the cell under the cursor.
std::vector<std::string> shown(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      std::string& row = rows.back();
      if (row.size() <= column) {
        row.resize(column + 1, ' ');
      }
      row[column++] = c;
    }
  }
  for (auto& row : rows) {
    row.erase(row.find_last_not_of(' ') + 1);
  }
  return rows;
}

// A terminal that standard output and error both write to, as they do when neither is
// redirected.
struct SharedTerminal {
  std::ostringstream stream;
  Output out{stream};
  Output err{stream};
};

TEST(ScreenTest, ALineWrittenUnderTheStatusTakesItAwayFirstAndGetsItBackAfter) {
  SharedTerminal terminal;
  Screen screen(terminal.out, true, terminal.err);
  screen.show("downloading 512 of 2048 bytes", 80);
  EXPECT_EQ(terminal.stream.str(), "downloading 512 of 2048 bytes");

  terminal.out.line("2048 bytes sent");
  EXPECT_EQ(terminal.stream.str(),
            "downloading 512 of 2048 bytes"
            "\r                             \r"
            "2048 bytes sent\n"
            "downloading 512 of 2048 bytes");
  // A shorter status leaves nothing of the longer one.
  screen.show("erasing flash", 80);
  terminal.err.line("a failure");
  EXPECT_EQ(shown(terminal.stream.str()),
            (std::vector<std::string>{"2048 bytes sent", "a failure", "erasing flash"}));

  screen.show("", 80);
  EXPECT_EQ(shown(terminal.stream.str()).back(), "");
}

TEST(ScreenTest, AfterAPartLineTheStatusWaitsForTheLineEnd) {
  SharedTerminal terminal;
  Screen screen(terminal.out, true, terminal.err);
  screen.show("erasing flash", 80);
  (void)terminal.out.write("Server IP address: ");
  screen.show("writing flash", 80);
  EXPECT_EQ(shown(terminal.stream.str()), std::vector<std::string>{"Server IP address:"});

  (void)terminal.out.write("10.0.0.5\n");
  EXPECT_EQ(shown(terminal.stream.str()),
            (std::vector<std::string>{"Server IP address: 10.0.0.5", "writing flash"}));
}

TEST(ScreenTest, OutputToAFileNeitherTakesTheStatusAwayNorGetsAnyOfIt) {
  std::ostringstream file;
  std::ostringstream terminal;
  Output out(file);
  Output err(terminal);
  {
    Screen screen(out, false, err);
    screen.show("downloading", 80);
    out.line("Flashing sysupgrade image");
    EXPECT_EQ(terminal.str(), "downloading");
  }
  // Gone with the screen, and the Outputs are on their own again.
  EXPECT_EQ(terminal.str(), "downloading\r           \r");
  err.line("after");
  EXPECT_EQ(file.str(), "Flashing sysupgrade image\n");
  EXPECT_EQ(terminal.str(), "downloading\r           \rafter\n");
}

TEST(ScreenTest, AStatusFitsInOneRow) {
  const struct {
    const char* name;
    std::string status;
    int columns;
    std::string shows;
  } cases[] = {
      {"short", "erasing flash", 80, "erasing flash"},
      {"one column short of the width", "0123456789", 10, "012345678"},
      {"no room", "0123456789", 1, ""},
      {"control and non-ASCII bytes", "a\tb\x1b[2J\xc3\xa9", 80, "a?b?[2J??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Screen::fitted(c.status, c.columns), c.shows) << c.name;
  }

  SharedTerminal terminal;
  Screen screen(terminal.out, true, terminal.err);
  screen.show("0123456789", 10);
  EXPECT_EQ(terminal.stream.str(), "012345678");
}

// Lines from several threads and a status redrawn all the while: every row but the last is one
// whole line, and the last is the status or nothing.
TEST(ScreenTest, LinesFromThreadsNeverMeetAPartOfTheStatus) {
  SharedTerminal terminal;
  {
    Screen screen(terminal.out, true, terminal.err);
    std::vector<zel::JThread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&terminal, t] {
        Output& output = t == 0 ? terminal.err : terminal.out;
        for (int i = 0; i < 200; ++i) {
          output.print("thread {} line {}\n", t, i);
        }
      });
    }
    threads.emplace_back([&screen] {
      for (int i = 0; i < 500; ++i) {
        screen.show(fmt::format("status {}", std::string(static_cast<std::size_t>(i % 40), '#')),
                    60);
      }
    });
  }
  std::vector<std::string> rows = shown(terminal.stream.str());
  ASSERT_EQ(rows.size(), 601u);
  EXPECT_EQ(rows.back(), "");
  rows.pop_back();
  for (const auto& row : rows) {
    EXPECT_TRUE(row.starts_with("thread ") && row.find('#') == std::string::npos) << row;
  }
}

}  // namespace
}  // namespace zel
