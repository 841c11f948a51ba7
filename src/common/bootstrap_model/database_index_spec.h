#pragma once
// The specification of a database index, its ordered indexed fields, and its stored form.
//
// The stored form never makes an object of its own: its one key, "fields" (an array of dotted
// path texts in index order, required), stands in the object of the record that carries it (the
// database index config) beside that record's keys, which its reader leaves alone.
// Converting parses each text in order with `FieldPath::from_str` (the first failure is thrown
// unchanged), then validates the list as `IndexedFields` (BadRequest errors).
#include <string>
#include <vector>

#include "common/types/indexed_fields.h"
#include "value/serde.h"

namespace quorva::common::bootstrap_model {

struct DatabaseIndexSpec;

struct SerializedDatabaseIndexSpec {
  std::vector<std::string> fields;

  // Never fails.
  static SerializedDatabaseIndexSpec from(const DatabaseIndexSpec& s);
  friend bool operator==(const SerializedDatabaseIndexSpec&,
                         const SerializedDatabaseIndexSpec&) = default;
};

struct DatabaseIndexSpec {
  types::IndexedFields fields;

  static DatabaseIndexSpec try_from(SerializedDatabaseIndexSpec s);

  // DatabaseIndexSpec { fields: ["a", "b.c"] }
  std::string debug_string() const;
  friend bool operator==(const DatabaseIndexSpec&, const DatabaseIndexSpec&) = default;
};

// The spec's key out of the entries of an enclosing object (a buffered copy): "fields" must be
// there ("missing field `fields`") and be an array ("invalid type: {found}, expected a
// sequence") of text ("invalid type: {found}, expected a string"). Other entries are skipped.
SerializedDatabaseIndexSpec read_database_index_spec_flattened(
    const value::serde::Content::Map& entries);
// Writes "fields" into an object the caller opened.
void write_database_index_spec_fields(const SerializedDatabaseIndexSpec& s,
                                      value::serde::SerializeMap& m);

}  // namespace quorva::common::bootstrap_model
