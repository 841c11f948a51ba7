#pragma once
// The database reads behind the connector exports: the checked export selection, which tablets
// an export reads, one page of the snapshot listing (with the one cached table iterator that
// lets the next page resume where the last one stopped), and one page of document deltas.
//
// Both reads accept only the system identity and instance admins (Forbidden
// "SystemIdentityRequired", "Operation {list_snapshot|document_deltas} not permitted").
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/components/component_path.h"
#include "common/identity/identity.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "common/types/streaming_export/selection.h"
#include "database/usage_stats.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::database {

class Database;
using common::components::ComponentId;
using common::components::ComponentPath;

// A document after its table's column filter.
struct StreamingExportDocument {
  value::DeveloperDocumentId id;
  value::QuorvaObject value;

  // Writes the top-level fields as members of the object `w` is in, in ascending byte order of
  // their names (the order an object keeps them in), each in `format`.
  void export_fields(json::Writer& w, value::ValueFormat format) const;
};

struct StreamingExportColumnSelection {
  std::map<value::FieldName, bool> columns;
  bool other = true;

  // Keeps the listed included columns and, when `other` is set, the unlisted ones. The result
  // must still hold `_id` equal to the document's id ("`_id` must be included in the value").
  StreamingExportDocument filter_document(const common::document::ResolvedDocument& doc) const;
};

struct StreamingExportTableSelection {
  std::optional<StreamingExportColumnSelection> included;  // absent: excluded
};

struct StreamingExportComponentSelection {
  struct Included {
    std::map<value::TableName, StreamingExportTableSelection> tables;
    bool other = true;
  };
  std::optional<Included> included;  // absent: excluded
};

// A selection whose keys are checked names.
class StreamingExportSelection {
 public:
  // Everything.
  StreamingExportSelection() = default;

  // Parses every key (component paths, table names, field names) and requires `_id` among the
  // columns of every included table ("`_id` must be included in the column selection"). The
  // errors carry no code: callers give them theirs.
  static StreamingExportSelection try_from(common::types::streaming_export::Selection selection);

  bool is_table_included(const ComponentPath& component, const value::TableName& table) const;
  // The column selection of an included table; fails for an excluded one ("Getting column filter
  // for an explicitly excluded component", "... for an excluded table", "... for an implicitly
  // excluded component").
  StreamingExportColumnSelection column_filter(const ComponentPath& component,
                                               const value::TableName& table) const;

 private:
  std::map<ComponentPath, StreamingExportComponentSelection> components_;
  bool other_ = true;
};

struct StreamingExportFilter {
  StreamingExportSelection selection;
  bool include_inactive = false;
  bool include_system = false;
};

// Whether an export under `filter` reads `tablet`: not for a tablet the mapping does not know,
// a system table (unless included) or an inactive tablet (unless included); "Can’t find the
// table entry for the tablet id {}" without its metadata; false, with the warning "Ignoring
// orphaned table in streaming export: {}", for a namespace without a component path; otherwise
// the selection decides.
bool streaming_export_table_filter(const StreamingExportFilter& filter,
                                   const value::TabletId& tablet,
                                   const value::TableMapping& mapping,
                                   const std::map<ComponentId, ComponentPath>& component_paths);

// ---- Snapshot listing

struct SnapshotPageEntry {
  sync_types::Timestamp ts;
  ComponentPath component;
  value::TableName table;
  StreamingExportDocument document;
};

struct SnapshotPage {
  std::vector<SnapshotPageEntry> documents;
  sync_types::Timestamp snapshot = sync_types::Timestamp::min();
  std::optional<value::ResolvedDocumentId> cursor;
  bool has_more = false;
  FunctionUsageStats usage;
};

// The one cached listing iterator: the document stream of the table where the last page stopped,
// keyed by where it stopped. Guarded by an asynchronous mutex that is held from the key check
// until the stream is ready, so a second connector waits for the first one's set-up.
class ListSnapshotCache {
 public:
  ListSnapshotCache();
  ~ListSnapshotCache();
  struct Slot;
  const std::shared_ptr<Slot>& slot() const { return slot_; }

 private:
  std::shared_ptr<Slot> slot_;
};

// One page of the listing at `snapshot` (the newest readable timestamp when absent), after
// `cursor`. "SnapshotTooNew" for a snapshot after the newest readable timestamp, "SnapshotTooOld"
// for one older than LIST_SNAPSHOT_MAX_AGE_SECS before it. A page holds documents of one table
// only; the end of a table closes the page with the next table's least id as its cursor.
runtime::Future<SnapshotPage> list_snapshot(const Database& db, const ListSnapshotCache& cache,
                                            common::identity::Identity identity,
                                            std::optional<sync_types::Timestamp> snapshot,
                                            std::optional<value::ResolvedDocumentId> cursor,
                                            StreamingExportSelection selection,
                                            size_t rows_read_limit, size_t rows_returned_limit);

// ---- Document deltas

struct DocumentDeltasEntry {
  sync_types::Timestamp ts;
  value::DeveloperDocumentId id;
  ComponentPath component;
  value::TableName table;
  std::optional<StreamingExportDocument> document;  // absent: a deletion
};

struct DocumentDeltasPage {
  std::vector<DocumentDeltasEntry> deltas;
  sync_types::Timestamp cursor = sync_types::Timestamp::min();
  bool has_more = false;
  FunctionUsageStats usage;
};

// The document log after `cursor` (from 0 without one) up to a fresh snapshot, rows of the
// tables `filter` selects, never splitting one commit timestamp over two pages. A window below
// retention is refused with BadRequest "InvalidWindowToReadDocuments".
runtime::Future<DocumentDeltasPage> document_deltas(const Database& db,
                                                    common::identity::Identity identity,
                                                    std::optional<sync_types::Timestamp> cursor,
                                                    StreamingExportFilter filter,
                                                    size_t rows_read_limit,
                                                    size_t rows_returned_limit);

}  // namespace quorva::database
