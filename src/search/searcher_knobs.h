#pragma once
// The segment searcher's tunables, each read once from its environment variable on first use.
// Two variables differ from their knob's name: MAX_VECTOR_LRU_SIZE reads
// "MAX_VECTOR_LRU_ENTRIES" and MAX_CONCURRENT_VECTOR_SEGMENT_PREFETCHES reads
// "MAX_CONCURRENT_VECTOR_PREFETCHES".
#include "common/knobs/knob.h"

namespace quorva::search::searcher {

namespace r = ::quorva::common::knobs::readers;

// Opened vector segments kept by the vector segment cache.
inline constinit common::knobs::Knob<r::U64> MAX_VECTOR_LRU_SIZE{"MAX_VECTOR_LRU_ENTRIES", 120};
// Opened text segments kept by the text segment cache.
inline constinit common::knobs::Knob<r::U64> MAX_TEXT_LRU_ENTRIES{"MAX_TEXT_LRU_ENTRIES", 120};
// Queue capacity of the searcher's pools, per worker.
inline constinit common::knobs::Knob<r::Size> QUEUE_SIZE_MULTIPLIER{"QUEUE_SIZE_MULTIPLIER", 20};
inline constinit common::knobs::Knob<r::Size> MAX_CONCURRENT_TEXT_SEARCHES{
    "MAX_CONCURRENT_TEXT_SEARCHES", 20};
inline constinit common::knobs::Knob<r::Size> MAX_CONCURRENT_SEGMENT_FETCHES{
    "MAX_CONCURRENT_SEGMENT_FETCHES", 8};
inline constinit common::knobs::Knob<r::Size> MAX_CONCURRENT_VECTOR_SEARCHES{
    "MAX_CONCURRENT_VECTOR_SEARCHES", 20};
inline constinit common::knobs::Knob<r::Size> MAX_CONCURRENT_SEGMENT_COMPACTIONS{
    "MAX_CONCURRENT_SEGMENT_COMPACTIONS", 3};
// The share of a file type's cached bytes above which per-index and per-deployment byte series
// are exported.
inline constinit common::knobs::Knob<r::F64> ARCHIVE_METRIC_EMIT_THRESHOLD_FRACTION{
    "ARCHIVE_METRIC_EMIT_THRESHOLD_FRACTION", 0.05};
inline constinit common::knobs::Knob<r::Size> MAX_CONCURRENT_VECTOR_SEGMENT_PREFETCHES{
    "MAX_CONCURRENT_VECTOR_PREFETCHES", 2};

}  // namespace quorva::search::searcher
