#pragma once
// The two small state files of a segment directory: "segment.json" (the version and the
// configuration, compact JSON) with the older layouts still read, and "version.info" (the storage
// format version, "0.6.0" with no line end).
#include <filesystem>
#include <optional>
#include <string>

#include "vector_engine/segment/types/config.h"
#include "vector_engine/segment/types/point_id.h"

namespace quorva::segment {

struct SegmentState {
  std::optional<SeqNumberType> version;
  SegmentConfig config;
  std::string to_json() const;
  // "version" may be missing or null; "config" is required.
  static SegmentState from_json(std::string_view text);
  friend bool operator==(const SegmentState&, const SegmentState&) = default;
};

inline constexpr std::string_view kSegmentStateFile = "segment.json";
inline constexpr std::string_view kVersionFile = "version.info";

// Reads "segment.json": "Failed to read segment state {} error: {}" on failure.
SegmentState load_state(const std::filesystem::path& segment_path);
// Writes "segment.json" atomically.
void save_state(const SegmentState& state, const std::filesystem::path& segment_path);

// The layout of formats 0.4 and 0.5, and of 0.3, converted to the current state. A file that is
// not of the layout fails with "Failed to read segment {}. Error: {}".
SegmentState load_segment_state_v5(const std::filesystem::path& segment_path);
SegmentState load_segment_state_v3(const std::filesystem::path& segment_path);
SegmentState segment_state_from_v5_json(std::string_view text);
SegmentState segment_state_from_v3_json(std::string_view text);

struct SegmentVersion {
  static constexpr std::string_view current() { return "0.6.0"; }
  static bool check_exists(const std::filesystem::path& dir);
  // The file's whole text; throws FileOperationsError (Io).
  static std::string load(const std::filesystem::path& dir);
  // Writes current() atomically; "Can't write {}, error: {}" (Generic) on failure.
  static void save(const std::filesystem::path& dir);
};

}  // namespace quorva::segment
