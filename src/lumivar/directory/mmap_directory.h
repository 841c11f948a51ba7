#pragma once
// `MmapDirectory`: an index folder of the local file system. Files are read through shared
// read-only memory maps, cached by path with weak references (a file is mapped once however many
// readers hold it, and unmapped when the last lets go); they are written through plain files
// synced to stable storage when their writer is terminated. Small files are replaced atomically
// through a synced temporary file renamed into place. Locks are `flock` locks on lock files; the
// folder's "meta.json" is watched by a `FileWatcher`, which stops when the last handle goes.
#include <memory>
#include <string>

#include "lumivar/directory/directory.h"

namespace quorva::lumivar {

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder: `OpenDirectoryError` DoesNotExist (any failure to read its
  // metadata), NotADirectory, or IoError when it cannot be made canonical.
  static MmapDirectory open(const std::string& path);
  // The same with the poller of "meta.json" given (tests drive their own).
  static MmapDirectory open(const std::string& path, std::shared_ptr<MetaFilePoller> poller);

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<MmapDirectory>(*this);
  }
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override;
  void delete_file(const std::string& path) override;
  bool exists(const std::string& path) const override;
  WritePtr open_write(const std::string& path) override;
  std::vector<uint8_t> atomic_read(const std::string& path) const override;
  void atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) override;
  void sync_directory() override;
  std::unique_ptr<DirectoryLock> acquire_lock(const Lock& lock) override;
  WatchHandle watch(WatchCallback callback) override;
  std::string debug_string() const override { return "MmapDirectory(" + root_path() + ")"; }

  const std::string& root_path() const;
  // Lookups of the mapping cache that found, or did not find, a live mapping.
  uint64_t cache_hits() const;
  uint64_t cache_misses() const;

 private:
  struct Inner;
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorva::lumivar
