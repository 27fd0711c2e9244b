#pragma once
// Locating and reading the golden storage samples (kept outside the repository).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/read_file.h"

namespace zb::test {

inline std::filesystem::path fixturesDir() {
  if (const char* env = std::getenv("ZB_FIREDAC_FIXTURES"); env && *env) return env;
  return ZB_FIREDAC_FIXTURES_DIR;
}

// Every file of the fixtures folder with the given extension, sorted.
inline std::vector<std::filesystem::path> fixtureFiles(const std::string& ext) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fixturesDir(), ec))
    if (e.path().extension() == ext) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace zb::test
