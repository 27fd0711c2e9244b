#pragma once
// The program's version as the control panel shows it, and what tells one build from another.

#include <string>

namespace zb {

// Major, minor and release of the program's version, joined by "." (the fourth number is
// never shown).
std::string programVersion();
// The commit the program was built from and the kind of build ("a1b2c3d4e5f6, Release").
std::string buildId();

}  // namespace zb
