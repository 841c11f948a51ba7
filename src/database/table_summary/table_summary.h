#pragma once
// Table summaries: per tablet, the number of documents, their total size and their inferred shape
// (shape_inference), kept current commit by commit in each snapshot once they are loaded, stored
// as a checkpoint in the persistence global "table_summary_v2", and published as table shapes.
//
// A write changes its tablet's summary as a removal of the old document and an insertion of the
// new one. The document count is the shape's count.
//
// Stored form (this server's own JSON):
//   {"ts": <commit timestamp>, "tables": [{"tabletId": "<tablet id text>", "totalSize": <int>,
//    "inferredTypeWithOptionalFields": <shape JSON, shape_inference/json.h>}, ...]}
// in ascending tablet id order. Reading is strict: a missing or repeated key, a wrong type, a
// negative size or a shape the shape reader refuses fails the whole checkpoint.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/persistent/persistent_map.h"
#include "common/document/resolved_document.h"
#include "common/persistence/persistence.h"
#include "shape_inference/shape.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database::table_summary {

using shape_inference::CountedShape;
using sync_types::Timestamp;

// FeatureTemporarilyUnavailable "TableSummariesUnavailable" with `message`, by default "Table
// summary unavailable (still bootstrapping)".
errors::Error table_summary_bootstrapping_error(
    std::string_view message = "Table summary unavailable (still bootstrapping)");

struct TableSummary {
  CountedShape inferred_type;
  int64_t total_size = 0;

  uint64_t num_values() const { return inferred_type.num_values(); }
  // With `document` added / taken away. Removing a document that does not fit the shape keeps
  // the count right and gives up on the shape (Unknown): a summary that went wrong must not stop
  // the commits that keep it.
  TableSummary insert(const common::document::ResolvedDocument& document) const;
  TableSummary remove(const common::document::ResolvedDocument& document) const;

  friend bool operator==(const TableSummary&, const TableSummary&) = default;
};

class TableSummaries {
 public:
  using Map = persistent::PersistentMap<value::TabletId, TableSummary>;

  TableSummaries() = default;
  explicit TableSummaries(Map tables) : tables_(std::move(tables)) {}

  // The tablet's summary; the empty one for a tablet the map does not list.
  TableSummary tablet_summary(const value::TabletId& tablet) const;
  uint64_t tablet_count(const value::TabletId& tablet) const {
    const TableSummary* s = tables_.find(tablet);
    return s == nullptr ? 0 : s->num_values();
  }
  const Map& tables() const noexcept { return tables_; }

  // One document update of `tablet`: the old document (if any) out, the new one (if any) in.
  void update(const value::TabletId& tablet, const common::document::ResolvedDocument* old_document,
              const common::document::ResolvedDocument* new_document);
  // Lists a tablet that has no documents yet with the empty summary (nothing when it is listed),
  // so that the shapes published from the summaries cover every live table, empty ones too.
  void add_tablet(const value::TabletId& tablet) {
    if (tables_.find(tablet) == nullptr) tables_.insert_or_assign(tablet, TableSummary{});
  }
  // Forgets the tablet (its table was deleted).
  void remove_tablet(const value::TabletId& tablet) { tables_.erase(tablet); }

  friend bool operator==(const TableSummaries& a, const TableSummaries& b);

 private:
  Map tables_;
};

// All table summaries at one timestamp: what the checkpoint stores.
struct TableSummarySnapshot {
  TableSummaries tables;
  Timestamp ts = Timestamp::min();

  json::Value to_json() const;
  // Throws the first mismatch, under "Invalid table summary checkpoint".
  static TableSummarySnapshot from_json(const json::Value& json);
};

// The inferred shape of every tablet at one timestamp, as published for the schema worker and
// the dashboard.
class TableShapes {
 public:
  TableShapes(Timestamp ts, persistent::PersistentMap<value::TabletId, CountedShape> shapes)
      : ts_(ts), shapes_(std::move(shapes)) {}
  static TableShapes from(const TableSummarySnapshot& snapshot);

  Timestamp ts() const noexcept { return ts_; }
  // The tablet's shape, or none when the summaries do not list it.
  std::optional<CountedShape> tablet_shape(const value::TabletId& tablet) const;
  // The shape of table `name` of `ns` in `mapping`; none for a table it does not know or the
  // shapes do not list.
  std::optional<CountedShape> table_shape(const value::TableMapping& mapping,
                                          const value::TableNamespace& ns,
                                          const value::TableName& name) const;

 private:
  Timestamp ts_;
  persistent::PersistentMap<value::TabletId, CountedShape> shapes_;
};

using TableShapesPtr = std::shared_ptr<const TableShapes>;

class TableSummaryWriter {
 public:
  // Logs "Writing table summary checkpoint at ts {}" and stores the snapshot's JSON form as the
  // persistence global "table_summary_v2".
  static runtime::Future<void> checkpoint(common::persistence::Persistence& persistence,
                                          const TableSummarySnapshot& snapshot);
};

}  // namespace quorva::database::table_summary
