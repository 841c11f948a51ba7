#pragma once
// Segment snapshots: one tar archive per segment, "<segment id>.tar", every entry under the top
// directory "snapshot": first the backups of the segment database ("db_backup") and of the payload
// index database ("payload_index_db_backup"), then "files/" with the vector index files, the vector
// storage files and the payload index files of each named vector, and "segment.json" and
// "version.info" last. Databases travel only as their backups.
//
// Restoring unpacks only regular files and directories (no links of any kind, no path leading
// outside the segment directory), in both the current form and the older one without "snapshot".
#include <archive.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorva::segment {

// Rebuilds the segment directory named `segment_id` beside the archive.
void restore_snapshot(const std::filesystem::path& archive_path, const std::string& segment_id);
// The steps of a restore after the archive was unpacked into `segment_dir` (by any tar reader):
// the databases from their backups and the files moved up; nothing for the older form.
void restore_unpacked_snapshot(const std::filesystem::path& segment_dir);

namespace snapshot_files {

// Adds the file at `source` under `entry`; "failed to append {} path to the archive: {}".
void append_file(struct archive* writer, const std::filesystem::path& source,
                 const std::string& entry);
// The entry is `entry_base` joined with `source` less the `base` prefix.
void append_file_relative_to_base(struct archive* writer, const std::filesystem::path& base,
                                  const std::filesystem::path& source,
                                  const std::string& entry_base);
// Moves every entry of `source` into `destination`, merging directories found on both sides.
void move_all(const std::filesystem::path& source, const std::filesystem::path& destination);
// The first symbolic link found in the tree (not following links), or none.
std::optional<std::filesystem::path> find_symlink(const std::filesystem::path& dir);

}  // namespace snapshot_files

}  // namespace quorva::segment
