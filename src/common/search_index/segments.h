#pragma once
// Segment records: the stored objects of one immutable text or vector search segment, named by
// their storage keys, with the segment's counts and id.
//
// Typed records (`FragmentedTextSegment`, `FragmentedVectorSegment`) are what the server uses;
// their stored forms (`Serialized*`) are objects inside the index records, written by
// `write_*` and read by `read_*` from the buffered copy (stored_reader.h). Conversions:
//   - stored to typed checks the storage keys as `ObjectKey`s in declared order (the first failure,
//     "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`", is the result); a vector segment's
//     counts are then narrowed to unsigned 32 bits ("out of range integral type conversion
//     attempted");
//   - typed to stored never fails.
// Writing a text count of 2^63 or more fails with the value serializer's integer error.
#include <cstdint>
#include <optional>
#include <string>

#include "common/search_index/stored_reader.h"
#include "common/types/object_key.h"
#include "value/serde.h"

namespace quorva::common::search_index {

struct FragmentedTextSegment;
struct FragmentedVectorSegment;

// Stored text segment: eight required keys; the counts are integers of 0 or more.
struct SerializedFragmentedTextSegment {
  std::string segment_key;
  std::string id_tracker_key;
  std::string deleted_terms_table_key;
  std::string alive_bitset_key;
  uint64_t num_indexed_documents = 0;
  uint64_t num_deleted_documents = 0;
  uint64_t size_bytes_total = 0;
  std::string id;

  static SerializedFragmentedTextSegment from(const FragmentedTextSegment& s);
  friend bool operator==(const SerializedFragmentedTextSegment&,
                         const SerializedFragmentedTextSegment&) = default;
};

struct FragmentedTextSegment {
  types::ObjectKey segment_key;
  types::ObjectKey id_tracker_key;
  types::ObjectKey deleted_terms_table_key;
  types::ObjectKey alive_bitset_key;
  uint64_t num_indexed_documents;
  uint64_t num_deleted_documents;
  uint64_t size_bytes_total;
  // Any text; the builder gives a fresh lower-case UUID v4.
  std::string id;

  static FragmentedTextSegment try_from(SerializedFragmentedTextSegment s);
  // FragmentedTextSegment { segment_key: "…", …, id: "…" }
  std::string debug_string() const;
  friend bool operator==(const FragmentedTextSegment&, const FragmentedTextSegment&) = default;
};

// Stored vector segment: six required keys; the counts are any integers here (narrowed by the
// conversion).
struct SerializedFragmentedVectorSegment {
  std::string segment_key;
  std::string id_tracker_key;
  std::string deleted_bitset_key;
  int64_t num_vectors = 0;
  int64_t num_deleted = 0;
  std::string id;

  static SerializedFragmentedVectorSegment from(const FragmentedVectorSegment& s);
  friend bool operator==(const SerializedFragmentedVectorSegment&,
                         const SerializedFragmentedVectorSegment&) = default;
};

// The statistics the search index workers sum over vector segments.
struct VectorStatistics {
  uint32_t num_vectors = 0;
  uint64_t non_deleted_vectors = 0;
  // Field by field.
  VectorStatistics add(const VectorStatistics& other) const {
    return {num_vectors + other.num_vectors, non_deleted_vectors + other.non_deleted_vectors};
  }
  friend bool operator==(const VectorStatistics&, const VectorStatistics&) = default;
};

// The storage paths of one vector segment, as the search segment layer exchanges them; every
// field is set when made from a segment record.
struct FragmentedVectorSegmentPaths {
  std::optional<std::string> segment;
  std::optional<std::string> id_tracker;
  std::optional<std::string> deleted_bitset;
  friend bool operator==(const FragmentedVectorSegmentPaths&,
                         const FragmentedVectorSegmentPaths&) = default;
};

struct FragmentedVectorSegment {
  types::ObjectKey segment_key;
  types::ObjectKey id_tracker_key;
  types::ObjectKey deleted_bitset_key;
  // Deleted vectors included.
  uint32_t num_vectors;
  uint32_t num_deleted;
  std::string id;

  static FragmentedVectorSegment try_from(SerializedFragmentedVectorSegment s);

  // num_vectors - num_deleted, or 0 when more are deleted than stored; never fails.
  uint64_t non_deleted_vectors() const noexcept;
  VectorStatistics statistics() const noexcept;
  // num_vectors × dimensions × 4 bytes (deleted vectors counted); "Overflowed size calculation!"
  // when num_vectors × dimensions is 2^62 or more.
  uint64_t total_size_bytes(uint32_t dimensions) const;
  FragmentedVectorSegmentPaths to_paths_proto() const;

  std::string debug_string() const;
  friend bool operator==(const FragmentedVectorSegment&, const FragmentedVectorSegment&) = default;
};

// Reading one record (an object, or an array of its values in declared order): the wordings of
// stored_reader.h with the descriptions "struct SerializedFragmentedTextSegment" /
// "struct SerializedFragmentedVectorSegment".
SerializedFragmentedTextSegment read_text_segment(const stored::Content& c);
SerializedFragmentedVectorSegment read_vector_segment(const stored::Content& c);

// Writing one record as an object.
void write_text_segment(const SerializedFragmentedTextSegment& s, value::serde::Serializer& out);
void write_vector_segment(const SerializedFragmentedVectorSegment& s,
                          value::serde::Serializer& out);

}  // namespace quorva::common::search_index
