// README's examples, read from the file itself, for tests that run them as
// written.
#ifndef ZN_TEST_README_BLOCK_H_
#define ZN_TEST_README_BLOCK_H_

#include <fstream>
#include <string>

namespace zn_test {

// The indented block (lines that start with four spaces) of the file at
// readme that holds the line with marker, four spaces of indentation taken
// off each line; "" when no block holds it.
inline std::string ReadmeBlock(const std::string& readme, const std::string& marker) {
  std::ifstream in(readme);
  std::string line, block;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
      found = found || line.find(marker) != std::string::npos;
    } else if (found) {
      break;
    } else {
      block.clear();
    }
  }
  return found ? block : std::string();
}

}  // namespace zn_test

#endif  // ZN_TEST_README_BLOCK_H_
