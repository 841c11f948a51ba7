#pragma once
// Which components, tables and top-level fields (columns) an export reads, as connectors send it.
//
// `Selection` is the full form: at each level the entries it lists decide for their items and
// `other` decides for the rest. `SelectionArg` is the short request form of the snapshot listing
// and the document deltas, read from the request's own keys: a whole `selection`, one table
// (`table_name` or `tableName`, with an optional `component`), one component, or everything.
//
// Keys are kept as text here; the database's export selection parses and checks them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"

namespace quorva::common::types::streaming_export {

enum class Inclusion : uint8_t { Excluded, Included };

struct TableSelection {
  // Absent: the table is excluded.
  struct Included {
    std::map<std::string, Inclusion> columns;
    Inclusion other = Inclusion::Included;
    friend bool operator==(const Included&, const Included&) = default;
  };
  std::optional<Included> included;
  friend bool operator==(const TableSelection&, const TableSelection&) = default;
};

struct ComponentSelection {
  struct Included {
    std::map<std::string, TableSelection> tables;
    Inclusion other = Inclusion::Included;
    friend bool operator==(const Included&, const Included&) = default;
  };
  std::optional<Included> included;
  friend bool operator==(const ComponentSelection&, const ComponentSelection&) = default;
};

struct Selection {
  std::map<std::string, ComponentSelection> components;
  Inclusion other = Inclusion::Included;

  // The selection object of a data sync request: {"_other": inclusion, component path: component
  // value, ...}. Failures are thrown as JSON data errors with the reader's messages ("invalid
  // type: {} , expected struct Selection", "missing field `_other`", "duplicate field `_other`",
  // "unknown variant `{}`, expected one of ...", "data did not match any variant of untagged
  // enum ComponentSelection").
  // `at` is the selection's own place in the request (a failure of "_other" is recorded one step
  // below it).
  static Selection from_json(const json::Value& v, const json::PathStep& at = {});

  friend bool operator==(const Selection&, const Selection&) = default;
};

struct SelectionArg {
  struct Exact {
    Selection selection;
  };
  struct SingleTable {
    std::string table_name;
    std::optional<std::string> component;
  };
  struct SingleComponent {
    std::string component;
  };
  struct Everything {};
  std::variant<Exact, SingleTable, SingleComponent, Everything> form = Everything{};

  // Reads the keys that the request does not read itself, in input order. Tries the forms in
  // the order above and takes the first that reads; never fails (`Everything` reads anything).
  static SelectionArg from_members(const std::vector<std::pair<std::string, json::Value>>& members);

  // The full selection of the form: one table or component with everything else excluded, or
  // everything.
  Selection into_selection() &&;
};

}  // namespace quorva::common::types::streaming_export
