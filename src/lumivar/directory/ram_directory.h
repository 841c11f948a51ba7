#pragma once
// `RamDirectory`: an index folder kept in memory, for tests and for indexes that never reach a
// disk. A written file becomes visible when its writer is flushed or terminated. Copies share one
// set of files.
#include <memory>
#include <string>

#include "lumivar/directory/directory.h"

namespace quorva::lumivar {

class RamDirectory final : public Directory {
 public:
  RamDirectory();
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<RamDirectory>(*this);
  }
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override;
  void delete_file(const std::string& path) override;
  bool exists(const std::string& path) const override;
  WritePtr open_write(const std::string& path) override;
  std::vector<uint8_t> atomic_read(const std::string& path) const override;
  void atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) override;
  void sync_directory() override {}
  // Locks held by other handles of this directory; watchers are called when "meta.json" is
  // replaced through `atomic_write`.
  std::unique_ptr<DirectoryLock> acquire_lock(const Lock& lock) override;
  WatchHandle watch(WatchCallback callback) override;
  std::string debug_string() const override { return "RamDirectory"; }

  // The number of bytes of all files.
  uint64_t total_mem_usage() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorva::lumivar
