// The program's version: major, minor, patch and build, as the start-up log line and the About dialog
// show them.
#pragma once

namespace tarvex::flvx {

inline constexpr int kVersionMajor = 4;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionPatch = 0;
inline constexpr int kVersionBuild = 1614;

}  // namespace tarvex::flvx
