// The test program is also the child that the process tests start: run with "--child" and a
// mode, it does one small thing and ends. This keeps the tests free of any other program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zel::platform::test {

// The path of this test program.
std::filesystem::path selfPath();

// Runs the child mode in `args` (after "--child") and returns its exit status:
//   args         writes each argument it was given, as the C runtime split the command line,
//                one per line (UTF-8)
//   exit N       ends with status N
//   stdin        writes "eof" when its standard input is at its end at once
//   flood N      writes N KiB to standard output and to standard error, alternately
//   sleep        writes its process id on a line, then sleeps a minute
//   exec-dir     writes executableDir() and the code page the process runs with
//   sleeper [interruptible]
//                starts this program in mode "sleep" through Processes and writes its process
//                id on a line; with "interruptible" first turns Ctrl-C on and handles
//                interruptions, and after that line puts its console into raw mode and writes
//                "raw" (or "no raw" without a console) on the next; then sleeps a minute
int runChild(const std::vector<std::wstring>& args);

}  // namespace zel::platform::test
