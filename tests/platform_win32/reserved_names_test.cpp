// The names that Windows would read as devices, streams or other paths: the file server refuses
// them on every system alike.
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace zel::platform {
namespace {

TEST(WindowsReservedPath, RefusesDevicesStreamsAndOtherPaths) {
  static const char* const refused[] = {
      "CON",
      "con",
      "Nul",
      "AUX",
      "PRN",
      "COM1",
      "com9",
      "COM0",
      "LPT1",
      "lpt9",
      "CONIN$",
      "conout$",
      "CLOCK$",
      "NUL.txt",
      "con.tar.gz",
      "COM1 .bin",
      "CON ",  // devices with an extension or blanks
      "COM\xC2\xB9",
      "LPT\xC2\xB3",  // COM¹, LPT³
      "sub/NUL",
      "AUX/file.bin",  // a device as any part of the path
      "image.bin:stream",
      "image.bin::$DATA",  // streams
      "C:image.bin",
      "c:/windows/win.ini",  // drive letters
      "tftp\\image.bin",
      "..\\..\\secret",
      "\\\\server\\share\\x",  // other separators
      "/etc/passwd",
      "//server/share/x",  // from the root of the drive
      "image.bin.",
      "image.bin ",
      "dir./image.bin",
      "dir /image.bin",  // changed by Windows
      "a<b",
      "a>b",
      "a\"b",
      "a|b",
      "a?b",
      "a*b",
      "tab\there",
  };
  for (const char* name : refused) {
    EXPECT_TRUE(isWindowsReservedPath(name)) << name;
  }
  EXPECT_TRUE(isWindowsReservedPath(std::string_view("image\0.bin", 10)));
}

TEST(WindowsReservedPath, AcceptsPlainNames) {
  static const char* const accepted[] = {
      "u-boot-kestrel-lede.bin",
      "ledezel-17.11-r6773+1-8dd3a6e-ar71xx-generic-kestrel-zel-squashfs-sysupgrade.bin",
      "sub/dir/image.bin",
      "./image.bin",
      "../tftp/image.bin",  // ".." is the caller's to check
      "CONSOLE",
      "COM10",
      "COM",
      "LPT",
      "NULL.bin",
      "AUXILIARY",
      "con-fig",
      "xCON",
      "COMa",
      ".hidden",
      "a.b.c",
      "Zähler.bin",
      "with blank.bin",
  };
  for (const char* name : accepted) {
    EXPECT_FALSE(isWindowsReservedPath(name)) << name;
  }
}

}  // namespace
}  // namespace zel::platform
