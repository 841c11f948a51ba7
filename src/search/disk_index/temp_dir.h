#pragma once
// A fresh directory under the system's temporary location for the files of a segment on their
// way to or from the search storage (downloads, merges, builds), removed with all it holds when
// dropped.
#include <filesystem>
#include <string_view>

namespace quorva::search::disk_index {

class TempDir {
 public:
  // "<temp>/<prefix>-XXXXXX"; throws "Failed to create a temporary directory: {reason}".
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorva::search::disk_index
