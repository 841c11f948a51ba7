#include "vector_engine/segment/segment/snapshot.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/log/log.h"
#include "vector_engine/segment/common/rocksdb_backup.h"
#include "vector_engine/segment/segment/segment.h"

namespace quorva::segment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "segment::segment::snapshot";

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

OperationError failed_to_append_error(const fs::path& path, const std::string& error) {
  return OperationError::service_error("failed to append " + quoted(path) +
                                       " path to the archive: " + error);
}

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// One entry: a directory, or a regular file stored by content.
void write_entry(struct archive* a, const fs::path& source, const std::string& name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) throw failed_to_append_error(source, std::strerror(errno));
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mtime(e, st.st_mtime, 0);
  if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    const int r = archive_write_header(a, e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) throw failed_to_append_error(source, archive_text(a));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    archive_entry_free(e);
    throw failed_to_append_error(source, "not a regular file");
  }
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, st.st_size);
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    archive_entry_free(e);
    throw failed_to_append_error(source, std::strerror(errno));
  }
  const int r = archive_write_header(a, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) {
    ::close(fd);
    throw failed_to_append_error(source, archive_text(a));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw failed_to_append_error(source, std::strerror(err));
    }
    if (n == 0) break;
    if (archive_write_data(a, buf, static_cast<size_t>(n)) != n) {
      ::close(fd);
      throw failed_to_append_error(source, archive_text(a));
    }
  }
  ::close(fd);
}

// The directory under `name` with all its contents, each directory before what it holds.
void append_tree(struct archive* a, const fs::path& dir, const std::string& name) {
  write_entry(a, dir, name);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string child = name + "/" + it->path().filename().string();
    if (it->is_directory()) {
      append_tree(a, it->path(), child);
    } else {
      write_entry(a, it->path(), child);
    }
  }
  if (ec) throw failed_to_append_error(dir, ec.message());
}

OperationError failed_to_read_dir_error(const fs::path& path, const std::string& error) {
  return OperationError::service_error("failed to read " + quoted(path) + " directory: " + error);
}

void move_walk(const fs::path& u, const fs::path& v, bool is_base) {
  std::error_code ec;
  fs::directory_iterator it(u, ec);
  if (ec) {
    if (is_base) throw OperationError::service_error("IO Error: " + ec.message());
    throw failed_to_read_dir_error(u, ec.message());
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw failed_to_read_dir_error(u, ec.message());
    const fs::path entry = it->path();
    const fs::path name = entry.filename();
    if (name.empty() || name == "..") {
      throw OperationError::service_error("failed to move " + quoted(entry) + " to " + quoted(v) +
                                          ": source path ends with ..");
    }
    const fs::path target = v / name;
    std::error_code tec;
    if (fs::is_directory(fs::symlink_status(entry, tec)) && fs::exists(target, tec)) {
      move_walk(entry, target, false);
      continue;
    }
    std::error_code pec;
    if (!fs::exists(target.parent_path(), pec)) {
      fs::create_directories(target.parent_path(), pec);
      if (pec) {
        throw OperationError::service_error(
            "failed to move " + quoted(entry) + " to " + quoted(target) + ": failed to create " +
            quoted(target.parent_path()) + " directory: " + pec.message());
      }
    }
    std::error_code rec;
    fs::rename(entry, target, rec);
    if (rec) {
      throw OperationError::service_error("failed to move " + quoted(entry) + " to " +
                                          quoted(target) + ": " + rec.message());
    }
  }
  if (ec) throw failed_to_read_dir_error(u, ec.message());
}

// Only regular files and directories, at relative paths without "..".
std::optional<std::string> refused_entry(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) return "an entry without a name";
  const fs::path p(name);
  if (p.is_absolute()) return "the absolute path " + quoted(p);
  for (const auto& part : p) {
    if (part == "..") return "the path " + quoted(p) + " leads outside the segment directory";
  }
  if (archive_entry_hardlink(e) != nullptr) return "the hard link " + quoted(p);
  const auto type = archive_entry_filetype(e);
  if (type != AE_IFREG && type != AE_IFDIR)
    return "the entry " + quoted(p) + " is not a regular file or directory";
  return std::nullopt;
}

void unpack(const fs::path& archive_path, const fs::path& d) {
  struct archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  if (archive_read_open_filename(reader, archive_path.c_str(), 65536) != ARCHIVE_OK) {
    const std::string text = archive_text(reader);
    archive_read_free(reader);
    throw OperationError::service_error("failed to open segment snapshot archive " +
                                        quoted(archive_path) + ": " + text);
  }
  struct archive* disk = archive_write_disk_new();
  archive_write_disk_set_options(disk,
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  auto fail = [&](const std::string& why) {
    archive_read_free(reader);
    archive_write_free(disk);
    throw OperationError::service_error("failed to unpack segment snapshot archive " +
                                        quoted(archive_path) + ": " + why);
  };
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) fail(ec.message());
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) fail(archive_text(reader));
    if (auto why = refused_entry(entry)) fail(*why);
    const std::string target = (d / archive_entry_pathname(entry)).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(disk, entry) != ARCHIVE_OK) fail(archive_text(disk));
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
      const int rr = archive_read_data_block(reader, &block, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK) fail(archive_text(reader));
      if (archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK)
        fail(archive_text(disk));
    }
    if (archive_write_finish_entry(disk) != ARCHIVE_OK) fail(archive_text(disk));
  }
  archive_read_free(reader);
  archive_write_free(disk);
}

}  // namespace

namespace snapshot_files {

void append_file(struct archive* writer, const fs::path& source, const std::string& entry) {
  write_entry(writer, source, entry);
}

void append_file_relative_to_base(struct archive* writer, const fs::path& base,
                                  const fs::path& source, const std::string& entry_base) {
  const fs::path relative = source.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") {
    const OperationError inner =
        OperationError::service_error("failed to strip " + quoted(base) + " prefix from " +
                                      quoted(source) + ": prefix not found");
    throw failed_to_append_error(source, inner.display());
  }
  append_file(writer, source, (fs::path(entry_base) / relative).string());
}

void move_all(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    throw OperationError::service_error("path " + quoted(source) +
                                        " is not a directory (or does not exist)");
  }
  if (!fs::is_directory(destination, ec)) {
    throw OperationError::service_error("path " + quoted(destination) +
                                        " is not a directory (or does not exist)");
  }
  try {
    move_walk(source, destination, true);
  } catch (const OperationError& e) {
    throw OperationError::service_error("failed to move " + quoted(source) + " to " +
                                        quoted(destination) + ": " + e.display());
  }
}

std::optional<fs::path> find_symlink(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto status = fs::symlink_status(it->path(), sec);
    if (sec) continue;
    if (fs::is_symlink(status)) return it->path();
    if (fs::is_directory(status)) {
      if (auto found = find_symlink(it->path())) return found;
    }
  }
  return std::nullopt;
}

}  // namespace snapshot_files

fs::path Segment::take_snapshot(const fs::path& temp_dir, const fs::path& snapshot_dir) {
  log::debug(kTarget, "Taking snapshot of segment {} into {}", quoted(segment_path_),
             quoted(snapshot_dir));
  std::error_code ec;
  const auto status = fs::status(snapshot_dir, ec);
  if (ec || !fs::exists(status)) {
    throw OperationError::service_error("the snapshot path " + quoted(snapshot_dir) +
                                        " does not exist");
  }
  if (!fs::is_directory(status)) {
    throw OperationError::service_error("the snapshot path " + quoted(snapshot_dir) +
                                        " is not a directory");
  }
  flush(true);
  const fs::path work = temp_dir / ("segment-" + Uuid::new_v4().to_string());
  rocksdb_backup::create(database_, work / "db_backup");
  (*payload_index_->borrow())->take_database_snapshot(work / "payload_index_db_backup");

  const fs::path archive_path = snapshot_dir / (segment_path_.filename().string() + ".tar");
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, archive_path.c_str()) != ARCHIVE_OK) {
    const std::string text = archive_text(a);
    archive_write_free(a);
    throw OperationError::service_error("failed to create segment snapshot archive " +
                                        quoted(archive_path) + ": " + text);
  }
  struct Writer {
    struct archive* a;
    ~Writer() { archive_write_free(a); }
  } guard{a};
  append_tree(a, work, "snapshot");
  const std::string files_base = "snapshot/files";
  for (const auto& [name, data] : vector_data_) {
    for (const auto& f : data.vector_index->borrow()->files()) {
      snapshot_files::append_file_relative_to_base(a, segment_path_, f, files_base);
    }
    for (const auto& f : data.vector_storage->borrow()->files()) {
      snapshot_files::append_file_relative_to_base(a, segment_path_, f, files_base);
    }
    if (data.quantized_vectors && *data.quantized_vectors) {
      for (const auto& f : (*data.quantized_vectors)->files()) {
        snapshot_files::append_file_relative_to_base(a, segment_path_, f, files_base);
      }
    }
  }
  for (const auto& f : (*payload_index_->borrow())->files()) {
    snapshot_files::append_file_relative_to_base(a, segment_path_, f, files_base);
  }
  snapshot_files::append_file(a, segment_path_ / kSegmentStateFile, files_base + "/segment.json");
  snapshot_files::append_file(a, segment_path_ / kVersionFile, files_base + "/version.info");
  if (archive_write_close(a) != ARCHIVE_OK) {
    throw OperationError::service_error("IO Error: " + archive_text(a));
  }
  try {
    std::thread([work] {
      std::error_code rec;
      fs::remove_all(work, rec);
      if (rec)
        log::error(kTarget, "Failed to remove tmp directory at {}: {}", work.string(),
                   rec.message());
    }).detach();
  } catch (const std::system_error&) {
    // The archive is complete; only the working directory stays behind.
  }
  return archive_path;
}

void restore_snapshot(const fs::path& archive_path, const std::string& segment_id) {
  // The id names one directory beside the archive, never a path elsewhere.
  if (segment_id.empty() || segment_id == "." || segment_id == ".." ||
      segment_id.find('/') != std::string::npos || segment_id.find('\0') != std::string::npos) {
    throw OperationError::service_error("invalid segment id \"" + segment_id + "\"" +
                                        " for a snapshot restore");
  }
  const fs::path d = archive_path.parent_path() / segment_id;
  unpack(archive_path, d);
  restore_unpacked_snapshot(d);
}

void restore_unpacked_snapshot(const fs::path& d) {
  std::error_code ec;
  if (!fs::exists(fs::status(d / "snapshot", ec))) {
    log::info(kTarget, "Attempt to restore legacy snapshot format");
    return;
  }
  rocksdb_backup::restore(d / "snapshot" / "db_backup", d);
  if (fs::is_directory(d / "snapshot" / "payload_index_db_backup", ec)) {
    StructPayloadIndex::restore_database_snapshot(d / "snapshot" / "payload_index_db_backup", d);
  }
  if (auto link = snapshot_files::find_symlink(d / "snapshot" / "files")) {
    throw OperationError::service_error("Snapshot is corrupted, can't read file: " + quoted(*link));
  }
  snapshot_files::move_all(d / "snapshot" / "files", d);
  fs::remove_all(d / "snapshot", ec);
  if (ec) {
    throw OperationError::service_error("failed to remove " + quoted(d / "snapshot") +
                                        " directory: " + ec.message());
  }
}

}  // namespace quorva::segment
