#pragma once
// Makes one new segment out of the points of one or more segments: an empty segment in a
// temporary directory is filled with each source's vectors, ids, versions and payloads in turn (a
// point present in several sources keeps its newest version), then finished (payload field
// indexes, quantized copies, vector indexes, a flush), moved into the destination directory and
// loaded from there. The sources are only read.
#include <filesystem>
#include <memory>
#include <vector>

#include "vector_engine/common/cpu.h"
#include "vector_engine/segment/segment/segment.h"

namespace quorva::segment {

class SegmentBuilder {
 public:
  SegmentBuilder(const std::filesystem::path& destination_parent,
                 const std::filesystem::path& temp_dir, const SegmentConfig& config);

  bool update_from(const Segment& source, const StopFlag& stop);
  // Consumes the builder's segment; throws OperationError.
  std::unique_ptr<Segment> build(brenix_common::CpuPermit permit, const StopFlag& stop);

  // The segment being filled; null once built.
  const Segment* segment() const { return built_segment_.get(); }
  const std::filesystem::path& target_path() const { return target_path_; }
  const std::filesystem::path& build_path() const { return build_path_; }

  // The threads quantization gets for a graph index with `max_indexing_threads`, on `cpus` CPUs.
  static size_t quantization_threads(uint64_t max_indexing_threads, size_t cpus);

 private:
  std::unique_ptr<Segment> built_segment_;
  std::filesystem::path target_path_;
  std::filesystem::path build_path_;
  std::vector<std::pair<JsonPathV2, PayloadFieldSchema>> indexed_fields_;
};

}  // namespace quorva::segment
