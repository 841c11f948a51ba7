#pragma once
// Golden byte files of the segment formats: src/lumivar/tests/golden/<name>.hex, hexadecimal
// bytes separated by white space, "#" starting a comment that runs to the end of the line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorva::lumivar::testing {

inline std::vector<uint8_t> parse_hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto c = line.find('#'); c != std::string::npos) line.resize(c);
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

inline std::vector<uint8_t> golden(const std::string& name) {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/src/lumivar/tests/golden/" + name + ".hex";
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << "missing golden file " << path;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return parse_hex(text);
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += d[bytes[i] >> 4];
    s += d[bytes[i] & 15];
  }
  return s;
}

}  // namespace quorva::lumivar::testing
