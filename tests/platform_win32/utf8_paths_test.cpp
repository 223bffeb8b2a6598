// Paths and our UTF-8 text, both ways; on Windows through the system's UTF-16.
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace zel::platform {
namespace {

TEST(Utf8Paths, TextOutsideAsciiSurvivesTheWayThroughAPath) {
  const std::string text = "Z\xC3\xA4hler/\xE2\x82\xAC-ordner/avrdude";  // Zähler/€-ordner/avrdude
  std::filesystem::path path = pathFromUtf8(text);
  EXPECT_EQ(utf8Text(path), text);
  EXPECT_EQ(utf8Text(path.filename()), "avrdude");
  EXPECT_EQ(utf8Text(path.parent_path().filename()), "\xE2\x82\xAC-ordner");
#ifdef _WIN32
  EXPECT_EQ(path.wstring(), L"Z\u00e4hler/\u20ac-ordner/avrdude");
#endif
}

}  // namespace
}  // namespace zel::platform
