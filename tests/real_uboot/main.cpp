// The real U-Boot tests run in a network namespace of their own, entered before any thread
// starts (own_network.h): the file server listens on UDP port 69 there, and the board's packets
// cannot leave it.
#include <csignal>

#include <gtest/gtest.h>

#include "real_uboot/own_network.h"

int main(int argc, char** argv) {
  // A write to the console of a QEMU that has ended fails instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  // A failure makes every test skip, naming it.
  (void)zel::real_uboot::enterOwnNetwork({"10.9.9.1", "10.9.9.2"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
