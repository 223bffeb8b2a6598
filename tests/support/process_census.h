// What this process holds at the moment: its threads, its open file descriptors and its resident
// memory, read from /proc. Tests and the soak count them before and after work that must give
// everything back. Where there is no /proc (or a count cannot be made) each says -1, so that a
// comparison of two counts holds trivially there.
#pragma once

#include <string_view>

namespace zel::test {

// The number of threads of this process, counted once none of them is on its way out (for a
// few seconds at most): a joined thread lingers in the process's list a moment after the join.
// -1 under ThreadSanitizer, which starts threads of its own when it likes.
[[nodiscard]] int threadCount();

// Why threadCount() and openDescriptorCount() say -1 in this process; empty where they count.
[[nodiscard]] std::string_view threadsUncounted();

// The number of open file descriptors, not counting the one that reads the list.
[[nodiscard]] int openDescriptorCount();

// The resident set size in KiB (VmRSS).
[[nodiscard]] long residentKiB();

}  // namespace zel::test
