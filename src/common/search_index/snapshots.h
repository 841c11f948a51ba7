#pragma once
// Snapshots of text and vector indexes: the segments that make up a built index, as of a
// timestamp (and, for text, the segments' format version).
//
// A snapshot's data is open to kinds this version does not know: data that is not the written
// form is kept whole as `Unknown` and written back byte for byte, so records of another version
// survive a read and a rewrite. Reading the data (`data` key):
//   - an object whose tag `data_type` is the text "MultiSegment" (or an array led by that tag) is
//     the known kind: its `segments` list is required and every segment record must read; a
//     failure there fails the whole read with the segment's error (the segments must never be
//     silently set aside as unknown data while the index keeps running without them);
//   - any other object (no tag, another tag, a tag that is not text) is `Unknown`;
//   - anything else fails with "data did not match any variant of untagged enum WithUnknown".
// Conversions to typed: text converts the segments, then `ts` ("out of range integral type
// conversion attempted" when negative), then `version` ("unrecognized search snapshot version
// {}" unless 0, 1 or 2); vector converts `ts` first, then the segments.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/search_index/segments.h"
#include "common/search_index/stored_reader.h"
#include "sync_types/timestamp.h"
#include "value/serde.h"
#include "value/value.h"

namespace quorva::common::search_index {

// The data of a snapshot: its segments, or data of an unknown kind kept whole.
template <typename Segment>
struct SnapshotData {
  std::variant<std::vector<Segment>, value::QuorvaObject> v;

  static SnapshotData multi_segment(std::vector<Segment> segments) { return {std::move(segments)}; }
  static SnapshotData unknown(value::QuorvaObject object) { return {std::move(object)}; }
  // The segments of the known kind, else null.
  const std::vector<Segment>* segments() const { return std::get_if<0>(&v); }
  const value::QuorvaObject* unknown_object() const { return std::get_if<1>(&v); }
  bool is_unknown() const { return v.index() == 1; }

  // A `MultiSegment` never equals an `Unknown`, even when empty.
  friend bool operator==(const SnapshotData&, const SnapshotData&) = default;
};

using TextIndexSnapshotData = SnapshotData<FragmentedTextSegment>;
using VectorIndexSnapshotData = SnapshotData<FragmentedVectorSegment>;
using SerializedTextIndexSnapshotData = SnapshotData<SerializedFragmentedTextSegment>;
using SerializedVectorIndexSnapshotData = SnapshotData<SerializedFragmentedVectorSegment>;

enum class TextSnapshotVersion : uint8_t { V0 = 0, V1MissingAsUndefined = 1, V2UseStringIds = 2 };
// "V0", "V1MissingAsUndefined", "V2UseStringIds".
std::string_view version_name(TextSnapshotVersion v);

struct TextIndexSnapshot;
struct VectorIndexSnapshot;

struct SerializedTextIndexSnapshot {
  SerializedTextIndexSnapshotData data;
  int64_t ts = 0;
  int64_t version = 0;

  static SerializedTextIndexSnapshot from(const TextIndexSnapshot& s);
  friend bool operator==(const SerializedTextIndexSnapshot&,
                         const SerializedTextIndexSnapshot&) = default;
};

struct TextIndexSnapshot {
  TextIndexSnapshotData data;
  sync_types::Timestamp ts;
  TextSnapshotVersion version;

  static TextIndexSnapshot try_from(SerializedTextIndexSnapshot s);
  // TextIndexSnapshot { data: MultiSegment([…]), ts: Timestamp(…), version: V2UseStringIds }
  std::string debug_string() const;
  friend bool operator==(const TextIndexSnapshot&, const TextIndexSnapshot&) = default;
};

struct SerializedVectorIndexSnapshot {
  SerializedVectorIndexSnapshotData data;
  int64_t ts = 0;

  static SerializedVectorIndexSnapshot from(const VectorIndexSnapshot& s);
  friend bool operator==(const SerializedVectorIndexSnapshot&,
                         const SerializedVectorIndexSnapshot&) = default;
};

struct VectorIndexSnapshot {
  VectorIndexSnapshotData data;
  sync_types::Timestamp ts;

  static VectorIndexSnapshot try_from(SerializedVectorIndexSnapshot s);
  std::string debug_string() const;
  friend bool operator==(const VectorIndexSnapshot&, const VectorIndexSnapshot&) = default;
};

std::string debug_string(const TextIndexSnapshotData& d);
std::string debug_string(const VectorIndexSnapshotData& d);

// Reading a snapshot: an object (nested, or the body of a tagged state) or an array
// [data, ts(, version)]; descriptions "struct SerializedTextIndexSnapshot" /
// "struct SerializedVectorIndexSnapshot". Keys not named are skipped (`version` of a vector
// snapshot included).
SerializedTextIndexSnapshot read_text_snapshot(const stored::Content& c);
SerializedVectorIndexSnapshot read_vector_snapshot(const stored::Content& c);

// Writing: the snapshot's own keys into an object that the caller opened (after its tag, when
// the snapshot is the body of a tagged record), or as an object of its own.
void write_text_snapshot_fields(const SerializedTextIndexSnapshot& s,
                                value::serde::SerializeMap& m);
void write_vector_snapshot_fields(const SerializedVectorIndexSnapshot& s,
                                  value::serde::SerializeMap& m);
void write_text_snapshot(const SerializedTextIndexSnapshot& s, value::serde::Serializer& out);
void write_vector_snapshot(const SerializedVectorIndexSnapshot& s, value::serde::Serializer& out);

}  // namespace quorva::common::search_index
