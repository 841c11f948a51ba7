#pragma once
// Turning a segment directory and a configuration into a working segment: creating it, loading an
// existing directory (with the storage-format check and the conversion of older state files), and
// building a new empty one in a fresh directory.
#include <filesystem>
#include <memory>

#include "vector_engine/segment/segment/segment.h"

namespace quorva::segment {

// Opens the parts of the segment in `segment_path` in a fixed order; throws OperationError.
std::unique_ptr<Segment> create_segment(std::optional<SeqNumberType> version,
                                        const std::filesystem::path& segment_path,
                                        const SegmentConfig& config, const StopFlag& stop);
// The parts of a segment that its caller opened itself, with an id tracker of its own.
struct SegmentParts {
  std::optional<SeqNumberType> version;
  std::filesystem::path segment_path;
  SegmentType segment_type = SegmentType::kPlain;
  SegmentConfig config;
  IdTrackerCell id_tracker;
  std::map<std::string, VectorData> vector_data;
  PayloadIndexCell payload_index;
  DbHandle database;
  bool appendable = true;
};
// A segment over those parts as they are (nothing is opened, checked or written).
std::unique_ptr<Segment> assemble_segment(SegmentParts parts);
// None when the directory is to be skipped (marked deleted, or without "version.info").
std::unique_ptr<Segment> load_segment(const std::filesystem::path& path, const StopFlag& stop);
// A new empty segment in parent/{random uuid}; "version.info" only when `ready`.
std::unique_ptr<Segment> build_segment(const std::filesystem::path& parent,
                                       const SegmentConfig& config, bool ready);

}  // namespace quorva::segment
