#pragma once
// The vector index records held by an index config of type "vector": its spec (with the number
// of dimensions) and its on-disk state.
//
// Spec. Stored as "dimensions" (integer; "dimension" is read as a second name for it, never
// written, and both together are a duplicate of "dimensions"), "vectorField" (string) and
// "filterFields" (array of strings), all required, merged into the config object (or, standalone,
// an object or an array of the three values). Converting checks, in order: the count fits an
// unsigned 32-bit number ("out of range integral type conversion attempted"), lies from 2 to 4096
// (BadRequest "InvalidVectorDimensionError"), then parses "vectorField" and each filter text.
//
// State. Stored as one object tagged by "state":
//   "backfilling"   the flat backfill progress keys (backfill_state.h), whatever they hold;
//   "backfilled"    the snapshot's keys beside the tag (read only; written as "backfilled2");
//   "backfilled2"   "snapshot" (the snapshot object) and "staged" (boolean), both required;
//   "snapshotted"   the snapshot's keys beside the tag.
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/search_index/backfill_state.h"
#include "common/search_index/snapshots.h"
#include "common/search_index/stored_reader.h"
#include "value/field_name.h"
#include "value/record.h"
#include "value/serde.h"

namespace quorva::common::search_index {

// The number of dimensions of a vector index: 2 to 4096, both allowed.
class VectorDimensions {
 public:
  static constexpr uint32_t kMin = 2;
  static constexpr uint32_t kMax = 4096;
  // Outside the bounds: `invalid_vector_dimension_error`.
  static VectorDimensions try_from(uint32_t n);
  // A stored count: first narrowed to unsigned 32 bits ("out of range integral type conversion
  // attempted"), then bounded.
  static VectorDimensions try_from_i64(int64_t n);

  uint32_t get() const noexcept { return n_; }
  // VectorDimensions(1536)
  std::string debug_string() const;
  friend bool operator==(const VectorDimensions&, const VectorDimensions&) = default;
  friend auto operator<=>(const VectorDimensions&, const VectorDimensions&) = default;

 private:
  explicit VectorDimensions(uint32_t n) noexcept : n_(n) {}
  uint32_t n_;
};

// BadRequest "InvalidVectorDimensionError": "Dimensions {n} must be between 2 and 4096."
errors::Error invalid_vector_dimension_error(int64_t n);

struct VectorIndexSpec;

struct SerializedVectorIndexSpec {
  int64_t dimensions = 0;
  std::string vector_field;
  std::vector<std::string> filter_fields;

  // Never fails; filter paths in ascending order.
  static SerializedVectorIndexSpec from(const VectorIndexSpec& s);
  friend bool operator==(const SerializedVectorIndexSpec&,
                         const SerializedVectorIndexSpec&) = default;
};

struct VectorIndexSpec {
  VectorDimensions dimensions;
  value::FieldPath vector_field;
  std::set<value::FieldPath> filter_fields;

  static VectorIndexSpec try_from(SerializedVectorIndexSpec s);
  // VectorIndexSpec { dimensions: VectorDimensions(3), vector_field: v, filter_fields: {a} }
  std::string debug_string() const;
  friend bool operator==(const VectorIndexSpec&, const VectorIndexSpec&) = default;
};

// The size of a segment of an index with this spec (FragmentedVectorSegment::total_size_bytes).
uint64_t total_size_bytes(const FragmentedVectorSegment& segment, const VectorIndexSpec& spec);

// The spec's keys out of the entries of a config object that the config reader left over.
// Missing keys: "dimensions", then "vectorField", then "filterFields".
SerializedVectorIndexSpec read_vector_index_spec_flattened(const stored::Content::Map& entries);
// The spec as a record of its own: an object, or an array of its three values.
SerializedVectorIndexSpec read_vector_index_spec(const stored::Content& c);
// "dimensions", "vectorField", "filterFields" into an object the caller opened (after its tag).
void write_vector_index_spec_fields(const SerializedVectorIndexSpec& s,
                                    value::serde::SerializeMap& m);

struct VectorIndexState;

struct SerializedVectorIndexState {
  struct Backfilling {
    SerializedVectorIndexBackfillState backfill_state;
  };
  struct Backfilled {
    SerializedVectorIndexSnapshot snapshot;
  };
  struct Backfilled2 {
    SerializedVectorIndexSnapshot snapshot;
    bool staged = false;
  };
  struct Snapshotted {
    SerializedVectorIndexSnapshot snapshot;
  };
  std::variant<Backfilling, Backfilled, Backfilled2, Snapshotted> v;

  // "backfilling", "backfilled2", "snapshotted" ("backfilled" is never produced).
  static SerializedVectorIndexState try_from(const VectorIndexState& s);
};

struct VectorIndexState {
  struct Backfilling {
    VectorBackfillState backfill_state;
    friend bool operator==(const Backfilling&, const Backfilling&) = default;
  };
  struct Backfilled {
    VectorIndexSnapshot snapshot;
    bool staged;
    friend bool operator==(const Backfilled&, const Backfilled&) = default;
  };
  struct SnapshottedAt {
    VectorIndexSnapshot snapshot;
    friend bool operator==(const SnapshottedAt&, const SnapshottedAt&) = default;
  };
  std::variant<Backfilling, Backfilled, SnapshottedAt> v;

  static VectorIndexState try_from(SerializedVectorIndexState s);
  std::string debug_string() const;
  friend bool operator==(const VectorIndexState&, const VectorIndexState&) = default;
};

SerializedVectorIndexState read_vector_index_state(const stored::Content& c);
void write_vector_index_state(const SerializedVectorIndexState& s, value::serde::Serializer& out);

}  // namespace quorva::common::search_index

namespace quorva::value {

template <>
struct Serde<common::search_index::SerializedVectorIndexState> {
  static void serialize(const common::search_index::SerializedVectorIndexState& v,
                        serde::Serializer& s) {
    common::search_index::write_vector_index_state(v, s);
  }
  static common::search_index::SerializedVectorIndexState deserialize(serde::Deserializer& d) {
    return common::search_index::read_vector_index_state(common::search_index::stored::buffer(d));
  }
};

template <>
struct Serde<common::search_index::SerializedVectorIndexSpec> {
  static void serialize(const common::search_index::SerializedVectorIndexSpec& v,
                        serde::Serializer& s);
  static common::search_index::SerializedVectorIndexSpec deserialize(serde::Deserializer& d) {
    return common::search_index::read_vector_index_spec(common::search_index::stored::buffer(d));
  }
};

}  // namespace quorva::value
