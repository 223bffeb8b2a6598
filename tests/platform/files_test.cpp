/*
 * Checks where the user's data folder is looked for and how a file is replaced on disk. ScopedEnv
 * lets a test change the process's environment and puts it back at the end of the scope; nested
 * ones undo their changes in reverse order.
 */
#include "platform/files.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace zel::platform {
namespace {

// Sets the variable `name` for the test's length; the old value comes back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied, since the pointer from getenv() may not survive the setenv() below.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

#ifndef __APPLE__  // macOS has its own folder under HOME
TEST(Files, TheUserDataFolderFollowsXdgElseHome) {
  const ScopedEnv home("HOME", "/home/zel");
  {
    const ScopedEnv data("XDG_DATA_HOME", "/var/zel-data");
    EXPECT_EQ(userDataDir(), "/var/zel-data");
  }
  {
    const ScopedEnv data("XDG_DATA_HOME", "relative/data");  // the rule says: ignore it
    EXPECT_EQ(userDataDir(), "/home/zel/.local/share");
  }
  const ScopedEnv data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(userDataDir(), "/home/zel/.local/share");
  const ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(userDataDir(), "");
}
#endif

TEST(Files, ADurableWriteReplacesTheWholeFile) {
  // The process id keeps test runs that overlap on one machine from sharing a folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("zel-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "note.txt";
  ASSERT_TRUE(writeFileDurably(file, "a longer first text\n"));
  // The second text is shorter than the first, so an overwrite without truncation would leave the
  // first one's tail in the file.
  ASSERT_TRUE(writeFileDurably(file, "second\n"));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "second\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "note.txt.new"));

  const Result missing = writeFileDurably(folder / "no-such-folder" / "note.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Write " + (folder / "no-such-folder" / "note.txt").string() +
                                        ": No such file or directory");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zel::platform
