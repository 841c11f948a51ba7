#pragma once
// What the archive tests share: a shell command's exit status, a file's bytes, an object from
// its fields, and an archive checked by Info-ZIP and unpacked by Python's zipfile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "value/value.h"

namespace quorva::application::exports::testing {

inline int sh(const std::string& command) {
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline value::QuorvaObject object_of(std::vector<std::pair<std::string, value::QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

// `bytes` written to `out`.zip, which must pass `unzip -t` and `zipfile.testzip`, and unpacked into
// `out`; the entry names in archive order (empty when a check fails, with the test failed).
inline std::vector<std::string> unpack_archive(const std::string& bytes, const std::string& out) {
  const std::string path = out + ".zip";
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(sh("unzip -tq '" + path + "'"), 0);
  const std::string names = out + ".names";
  EXPECT_EQ(sh("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
               "assert z.testzip() is None; z.extractall(sys.argv[2]); "
               "open(sys.argv[3], 'w').write(''.join(n + chr(10) for n in z.namelist()))\" '" +
               path + "' '" + out + "' '" + names + "'"),
            0);
  return lines_of(read_file(names));
}

}  // namespace quorva::application::exports::testing
