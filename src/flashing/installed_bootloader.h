// The installed bootloader: the U-Boot image "u-boot-kestrel-lede.bin" that the flashing dialogue
// writes at the start of the board's flash when the board's own bootloader is old or -bl asks
// for it.
//
// That image was built with a fixed autoboot stop string. After the reset into it, the dialogue
// types the word its countdown names ("stop with '...'" or "type '...' to enter u-boot console"),
// and this one when the text it has gathered by "autoboot in" names none; then a line feed. It
// must equal the string the image expects, so everything that speaks for the installed
// bootloader (the simulated board too) takes it from here.
#pragma once

#include <string_view>

namespace zel::flashing {

// The installed bootloader's autoboot stop string.
inline constexpr std::string_view kStopString = "hover";

// The installed bootloader's prompt name: its prompt is "kestrel>".
inline constexpr std::string_view kInstalledPromptName = "kestrel";

}  // namespace zel::flashing
