#pragma once
// Vector-engine segments of a vector index: the segment configuration of an index (one cosine
// vector "default_vector"), building a segment from documents and searching one segment with a
// compiled query.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "lib/segment/segment/segment.h"
#include "vector/brenix_index.h"
#include "vector/query.h"

namespace quorva::vector {

enum class BrenixVectorIndexType : uint8_t { Plain, HNSW };

segment::SegmentConfig segment_config(const BrenixSchema& schema, BrenixVectorIndexType type);

// The engine point id of a document: the UUID made of its internal id's bytes.
segment::ExtendedPointId point_id(const value::InternalId& id);

// A segment under `parent` holding one point per document (with its commit timestamp), every
// point at version 1; HNSW builds the graph. `tmp` is the builder's scratch directory.
std::unique_ptr<segment::Segment> build_disk_segment(
    const std::filesystem::path& parent, const std::filesystem::path& tmp,
    const BrenixSchema& schema, const std::vector<std::pair<BrenixDocument, uint64_t>>& documents,
    BrenixVectorIndexType type);

// The compiled query against one segment: limit + `overfetch_delta` best points passing the
// filter (any condition), mapped to document ids and commit timestamps. `exact` scans every
// point instead of the graph search; a search slower than `slow_query_ms` is logged.
std::vector<VectorSearchQueryResult> search_segment(const segment::Segment& segment,
                                                    const CompiledVectorSearch& query,
                                                    uint32_t overfetch_delta,
                                                    uint64_t slow_query_ms, bool exact);

}  // namespace quorva::vector
