#pragma once
// The text (full-text search) index records held by an index config of type "search": its spec
// and its on-disk state.
//
// Spec. Stored as the keys "searchField" (string) and "filterFields" (array of strings), both
// required, merged into the config object beside "type" and "onDiskState" (or, standalone, an
// object or array of its own). Typed: the search field path and the ordered set of filter paths
// (repeated paths kept once). Converting parses "searchField" first, then each filter text in
// order; the first parse error is the result, unchanged.
//
// State. Stored as one object tagged by "state":
//   "backfilling"   "staged" (boolean, null or absent): a backfill with no segment and no cursor;
//   "backfilling2"  the backfill progress keys (backfill_state.h): any other backfill;
//   "backfilled"    the snapshot's keys beside the tag (read only; written as "backfilled2");
//   "backfilled2"   "snapshot" (the snapshot object) and "staged" (boolean), both required;
//   "snapshotted"   the snapshot's keys beside the tag.
// An array [tag, fields...] is accepted in place of the object. Failures of embedded records
// pass up unchanged.
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/search_index/backfill_state.h"
#include "common/search_index/snapshots.h"
#include "common/search_index/stored_reader.h"
#include "value/field_name.h"
#include "value/record.h"
#include "value/serde.h"

namespace quorva::common::search_index {

struct TextIndexSpec;

struct SerializedTextIndexSpec {
  std::string search_field;
  std::vector<std::string> filter_fields;

  // Never fails; filter paths in ascending order.
  static SerializedTextIndexSpec from(const TextIndexSpec& s);
  friend bool operator==(const SerializedTextIndexSpec&, const SerializedTextIndexSpec&) = default;
};

struct TextIndexSpec {
  value::FieldPath search_field;
  std::set<value::FieldPath> filter_fields;

  static TextIndexSpec try_from(SerializedTextIndexSpec s);
  // TextIndexSpec { search_field: a.b, filter_fields: {c, d} }
  std::string debug_string() const;
  friend bool operator==(const TextIndexSpec&, const TextIndexSpec&) = default;
};

// The spec's keys out of the entries of a config object that the config reader left over; other
// entries are not looked at. Missing keys: "searchField" before "filterFields".
SerializedTextIndexSpec read_text_index_spec_flattened(const stored::Content::Map& entries);
// The spec as a record of its own: an object, or an array of its two values.
SerializedTextIndexSpec read_text_index_spec(const stored::Content& c);
// "searchField", "filterFields" into an object the caller opened (after its tag).
void write_text_index_spec_fields(const SerializedTextIndexSpec& s, value::serde::SerializeMap& m);

struct TextIndexState;

struct SerializedTextIndexState {
  struct Backfilling {
    std::optional<bool> staged;
  };
  struct Backfilling2 {
    SerializedTextIndexBackfillState backfill_state;
  };
  struct Backfilled {
    SerializedTextIndexSnapshot snapshot;
  };
  struct Backfilled2 {
    SerializedTextIndexSnapshot snapshot;
    bool staged = false;
  };
  struct Snapshotted {
    SerializedTextIndexSnapshot snapshot;
  };
  std::variant<Backfilling, Backfilling2, Backfilled, Backfilled2, Snapshotted> v;

  // "backfilling" for a backfill with neither segments nor cursor, else "backfilling2";
  // "backfilled2"; "snapshotted".
  static SerializedTextIndexState try_from(const TextIndexState& s);
};

struct TextIndexState {
  struct Backfilling {
    TextBackfillState backfill_state;
    friend bool operator==(const Backfilling&, const Backfilling&) = default;
  };
  struct Backfilled {
    TextIndexSnapshot snapshot;
    bool staged;
    friend bool operator==(const Backfilled&, const Backfilled&) = default;
  };
  struct SnapshottedAt {
    TextIndexSnapshot snapshot;
    friend bool operator==(const SnapshottedAt&, const SnapshottedAt&) = default;
  };
  std::variant<Backfilling, Backfilled, SnapshottedAt> v;

  static TextIndexState try_from(SerializedTextIndexState s);
  // Backfilling(BackfillState { … }) / Backfilled { snapshot: …, staged: … } / SnapshottedAt(…)
  std::string debug_string() const;
  friend bool operator==(const TextIndexState&, const TextIndexState&) = default;
};

// Reads a state from the buffered copy of the "onDiskState" value.
SerializedTextIndexState read_text_index_state(const stored::Content& c);
void write_text_index_state(const SerializedTextIndexState& s, value::serde::Serializer& out);

}  // namespace quorva::common::search_index

namespace quorva::value {

// Document values and JSON trees through the generic serializer; reading buffers the item first,
// so every source gives the buffered path's results.
template <>
struct Serde<common::search_index::SerializedTextIndexState> {
  static void serialize(const common::search_index::SerializedTextIndexState& v,
                        serde::Serializer& s) {
    common::search_index::write_text_index_state(v, s);
  }
  static common::search_index::SerializedTextIndexState deserialize(serde::Deserializer& d) {
    return common::search_index::read_text_index_state(common::search_index::stored::buffer(d));
  }
};

template <>
struct Serde<common::search_index::SerializedTextIndexSpec> {
  static void serialize(const common::search_index::SerializedTextIndexSpec& v,
                        serde::Serializer& s);
  static common::search_index::SerializedTextIndexSpec deserialize(serde::Deserializer& d) {
    return common::search_index::read_text_index_spec(common::search_index::stored::buffer(d));
  }
};

}  // namespace quorva::value
