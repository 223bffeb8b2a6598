// The executable's path and directory, also as a copy of the test program sees them from a
// directory whose name is not ASCII.
#include "platform/win32/paths_win32.h"

#include <gtest/gtest.h>

#include "child.h"
#include "helpers.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

// Runs the copy of the test program at `exe` in its exec-dir mode and returns its output lines.
std::vector<std::string> execDirOf(const std::filesystem::path& exe) {
  auto command = makeProcesses()->command(exe, {"--child", "exec-dir"});
  auto out = command->stdoutPipe();
  EXPECT_TRUE(out);
  auto started = command->start();
  EXPECT_TRUE(started) << (started ? "" : started.error().text());
  if (!started) {
    return {};
  }
  std::string text = test::readAll(**out);
  EXPECT_TRUE(command->wait());
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A copy of the test program, with the C++ runtime it needs, in `dir`.
std::filesystem::path copyProgramTo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto from = test::selfPath().parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (entry.path().extension() == L".dll") {
      std::filesystem::copy_file(entry.path(), dir / entry.path().filename());
    }
  }
  auto exe = dir / L"zelflash.exe";
  std::filesystem::copy_file(test::selfPath(), exe);
  return exe;
}

TEST(ExecutableDir, IsTheDirectoryOfTheRunningProgram) {
  EXPECT_EQ(executableDir(), test::selfPath().parent_path());
}

TEST(ExecutablePath, GrowsItsBufferUntilThePathFits) {
  // The same path whether the first buffer is far too small or large enough.
  for (std::size_t initial : {1, 2, 7, 64, 260}) {
    EXPECT_EQ(executablePath(initial), test::selfPath()) << initial;
  }
}

TEST(ExecutableDir, ANonAsciiDirectoryComesBackWholeInUtf8) {
  test::TempDir dir(L"Zähler-€-Übertragung");
  auto lines = execDirOf(copyProgramTo(dir.path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], narrow(dir.path().wstring()));
  // The program's manifest makes UTF-8 its code page for every narrow text given to the system.
  EXPECT_EQ(lines[1], "65001");
}

}  // namespace
}  // namespace zel::platform
