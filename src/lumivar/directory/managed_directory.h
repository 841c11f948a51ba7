#pragma once
// `ManagedDirectory`: the directory every index reaches its folder through. It keeps the set of
// files the index has created in ".managed.json" (a compact JSON array of paths and a line
// feed), appends a footer to every file written through `open_write`, and checks and strips it
// on every read, refusing files of an index format the engine does not read (4 and 5 are read).
//
// Footer, after the body: the JSON text {"version":{"major":..,"minor":..,"patch":..,
// "index_format_version":..},"crc":N} (CRC-32 of the body), its length as u32 little-endian,
// then the magic number 1337 as u32 little-endian. Files replaced whole ("meta.json",
// ".managed.json") carry none. The CRC is written but not compared on reading.
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "lumivar/directory/directory.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

inline constexpr const char* kManagedFilepath = ".managed.json";

struct Footer {
  Version version;
  uint32_t crc = 0;
  std::string to_json() const;
  // Splits a whole file into its footer and body; `IoError`s of kind unexpected end or invalid
  // data for damaged footers.
  static std::pair<Footer, FileSlice> extract_footer(const FileSlice& file);
};

class ManagedDirectory final : public Directory {
 public:
  // Reads ".managed.json" (an empty set when there is none); a file that does not parse is
  // `DataCorruption`.
  static ManagedDirectory wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<ManagedDirectory>(*this);
  }
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override;
  FileSlice open_read(const std::string& path) const override;
  void delete_file(const std::string& path) override { directory_->delete_file(path); }
  bool exists(const std::string& path) const override { return directory_->exists(path); }
  WritePtr open_write(const std::string& path) override;
  std::vector<uint8_t> atomic_read(const std::string& path) const override {
    return directory_->atomic_read(path);
  }
  void atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) override;
  void sync_directory() override { directory_->sync_directory(); }
  std::unique_ptr<DirectoryLock> acquire_lock(const Lock& lock) override {
    return directory_->acquire_lock(lock);
  }
  WatchHandle watch(WatchCallback callback) override {
    return directory_->watch(std::move(callback));
  }
  std::string debug_string() const override;

  // Adds the path to the managed set and persists the set. Paths starting with "." are not
  // managed (".managed.json", lock files, temporary files).
  void register_file_as_managed(const std::string& path);
  std::set<std::string> managed_paths() const;
  const Directory& inner() const { return *directory_; }

 private:
  struct MetaInformation {
    mutable std::shared_mutex mu;
    std::set<std::string> managed_paths;
  };
  ManagedDirectory(std::unique_ptr<Directory> d, std::shared_ptr<MetaInformation> m)
      : directory_(std::move(d)), meta_(std::move(m)) {}
  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace quorva::lumivar
