#pragma once
// Turning a segment directory and a configuration into a working segment: creating it, loading an
// existing directory (with the storage-format check and the conversion of older state files), and
// building a new empty one in a fresh directory.
#include <filesystem>
#include <memory>

#include "lib/segment/segment/segment.h"

namespace quorva::segment {

// Opens the parts of the segment in `segment_path` in a fixed order; throws OperationError.
std::unique_ptr<Segment> create_segment(std::optional<SeqNumberType> version,
                                        const std::filesystem::path& segment_path,
                                        const SegmentConfig& config, const StopFlag& stop);
// None when the directory is to be skipped (marked deleted, or without "version.info").
std::unique_ptr<Segment> load_segment(const std::filesystem::path& path, const StopFlag& stop);
// A new empty segment in parent/{random uuid}; "version.info" only when `ready`.
std::unique_ptr<Segment> build_segment(const std::filesystem::path& parent, const SegmentConfig& config,
                                       bool ready);

}  // namespace quorva::segment
