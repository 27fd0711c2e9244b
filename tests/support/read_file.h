#pragma once
// A whole file as bytes, for tests that check what a program wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zb::test {

// Empty when the file cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zb::test
