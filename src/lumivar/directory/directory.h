#pragma once
// `Directory`: the storage of one index folder; files are named by paths relative to it. Every
// implementation is shared and usable from several threads; `box_clone` gives another handle on
// the same state.
//
// Errors are thrown as `errors::Error` roots: `OpenReadError`, `OpenWriteError`, `DeleteError`,
// `LockError`, or an `IoError`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumivar/common/file_slice.h"
#include "lumivar/common/writer.h"
#include "lumivar/directory/watcher.h"

namespace quorva::lumivar {

// A lock file of the folder: `is_blocking` waits for the lock, otherwise a held lock fails at once.
struct Lock {
  std::string filepath;
  bool is_blocking = true;
};

// The lock taken while a searcher's segment list is loaded: ".lumivar-meta.lock", blocking.
const Lock& meta_lock();

// A held lock; released when dropped.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};

class Directory {
 public:
  virtual ~Directory() = default;
  virtual std::unique_ptr<Directory> box_clone() const = 0;

  // A random-access handle on the whole file.
  virtual std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const = 0;
  // The whole file as a slice.
  virtual FileSlice open_read(const std::string& path) const {
    return FileSlice(get_file_handle(path));
  }
  virtual void delete_file(const std::string& path) = 0;
  // Never fails: any failure to look reads as false.
  virtual bool exists(const std::string& path) const = 0;
  // A new file (refused when it exists), written through an 8192-byte buffer. The writer must be
  // terminated; a file whose writer is dropped without it is unfinished.
  virtual WritePtr open_write(const std::string& path) = 0;
  // The whole content, read without a memory map (for files replaced in place).
  virtual std::vector<uint8_t> atomic_read(const std::string& path) const = 0;
  // Replaces the file so that readers see the old or the new content whole.
  virtual void atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) = 0;
  // Makes the folder's entries durable.
  virtual void sync_directory() = 0;
  // Takes the lock (an advisory lock on its file, which is never deleted): `LockError`.
  virtual std::unique_ptr<DirectoryLock> acquire_lock(const Lock& lock) = 0;
  // Subscribes to changes of "meta.json" (and one first call soon after the first subscription);
  // the subscription lasts while the handle exists.
  virtual WatchHandle watch(WatchCallback callback) = 0;

  virtual std::string debug_string() const = 0;
};

}  // namespace quorva::lumivar
