#pragma once
// What an index is and how far its on-disk form has come: a database, text or vector index with
// its spec and on-disk state (and, for a database index, its persistence index id), in the typed
// form and the stored form held under the index record's "config" key.
//
// Stored object, tagged by "type"; the spec's keys stand in the config object itself:
//   "database"  "fields", "onDiskState" (database_index_state.h), "persistenceIndexId" (int64,
//               written only when the index has one; null or missing is none);
//   "search"    "searchField", "filterFields", "onDiskState" (the text index records);
//   "vector"    "dimensions" (also read as "dimension"), "vectorField", "filterFields",
//               "onDiskState" (the vector index records).
// Keys a variant does not name are ignored. The tag may stand anywhere among the keys (in a
// stored object it sorts after "fields" and "onDiskState"), so the whole object is gone through
// before the variant is read. The tag is read from the value itself: a tag that is not a string,
// bytes included, fails with "Invalid type: received {}, expected String"; an unknown one with
// "unknown variant `{}`, expected one of `database`, `search`, `vector`"; no tag with
// "missing field `type`". Anything but an object fails with "invalid type: {found}, expected
// internally tagged enum SerializedIndexConfig" (an array: "invalid type: sequence, expected
// struct variant SerializedIndexConfig::{Variant}" once its tag is read). Within a variant the
// state and the persistence index id are read in the object's order, then a missing
// "onDiskState" fails, then the spec is read.
//
// Converting a stored config: the spec, then the state, then (database) the persistence index
// id, which must lie from 1 to 4294967295: 0 fails with "persistence index IDs must be nonzero",
// a negative or larger number with "out of range integral type conversion attempted" (an index
// record is never silently cut off from its stored rows). Errors pass unchanged, with the
// metadata their conversions attach.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/bootstrap_model/database_index_spec.h"
#include "common/bootstrap_model/database_index_state.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "common/types/index_name.h"
#include "value/serde.h"
#include "value/value.h"

namespace quorva::common::bootstrap_model {

struct IndexConfig;

struct SerializedIndexConfig {
  struct Database {
    SerializedDatabaseIndexSpec spec;
    SerializedDatabaseIndexState on_disk_state;
    std::optional<int64_t> persistence_index_id;
  };
  // The text kind; "search" is its stored name.
  struct Search {
    search_index::SerializedTextIndexSpec spec;
    search_index::SerializedTextIndexState on_disk_state;
  };
  struct Vector {
    search_index::SerializedVectorIndexSpec spec;
    search_index::SerializedVectorIndexState on_disk_state;
  };
  std::variant<Database, Search, Vector> v;

  // Fails only where a text or vector state's conversion fails.
  static SerializedIndexConfig try_from(const IndexConfig& config);
};

struct IndexConfig {
  struct Database {
    DatabaseIndexSpec spec;
    DatabaseIndexState on_disk_state;
    std::optional<types::PersistenceIndexId> persistence_index_id;
    friend bool operator==(const Database&, const Database&) = default;
  };
  struct Text {
    search_index::TextIndexSpec spec;
    search_index::TextIndexState on_disk_state;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Vector {
    search_index::VectorIndexSpec spec;
    search_index::VectorIndexState on_disk_state;
    friend bool operator==(const Vector&, const Vector&) = default;
  };
  std::variant<Database, Text, Vector> v;

  static IndexConfig try_from(SerializedIndexConfig s);

  // The stored object as a value (fails where a state conversion or a value limit fails).
  value::QuorvaValue to_value() const;

  // Whether both configs specify the same index, whatever their states and persistence ids:
  // same kind, and the same field list in the same order (database), the same search field and
  // filter set (text), the same dimensions, vector field and filter set (vector).
  bool same_spec(const IndexConfig& other) const;
  // The flag of the backfill progress while backfilling, of the state once backfilled; false
  // when enabled or snapshotted.
  bool is_staged() const;
  // Bytes of search storage a text or vector index takes: 0 while backfilling, when backfilled
  // and not staged, or for snapshot data of an unknown form; else the text segments' total size,
  // or over the vector segments dimensions × live vectors × 4. Fails with "Not supported for
  // database indexes!" for a database index and with "Overflowed size calculation!" when a
  // vector segment's dimensions × live vectors reaches 2^62.
  uint64_t estimate_pricing_size_bytes() const;

  bool is_database() const noexcept { return std::holds_alternative<Database>(v); }
  bool is_text() const noexcept { return std::holds_alternative<Text>(v); }
  bool is_vector() const noexcept { return std::holds_alternative<Vector>(v); }

  // Database { spec: …, on_disk_state: …, persistence_index_id: None }, Text { … }, Vector { … }
  std::string debug_string() const;
  friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
};

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

template <>
struct Serde<common::bootstrap_model::SerializedIndexConfig> {
  static void serialize(const common::bootstrap_model::SerializedIndexConfig& v,
                        serde::Serializer& s);
  static common::bootstrap_model::SerializedIndexConfig deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value
