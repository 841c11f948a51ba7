#pragma once
// The order in which one transaction's writes are applied, so that each write finds what it
// depends on: index deletions, then table deletions (and tables being deleted), then the record
// of `_tables` itself, then other table records, then index insertions and updates, then every
// other document. A stable sort by `table_dependency_sort_key` gives that order; within a class,
// writes go by document id (tablet id, then internal id).
#include <cstdint>
#include <utility>

#include "common/document/resolved_document.h"
#include "database/bootstrap_table_ids.h"
#include "value/document_id.h"

namespace quorva::database {

// (write-dependency class 0..5, document id). A new `_tables` document that is no table record
// is a broken invariant and stops the process ("Writing invalid TableMetadata {}: {}").
std::pair<uint64_t, value::ResolvedDocumentId> table_dependency_sort_key(
    const BootstrapTableIds& bootstrap, const value::ResolvedDocumentId& id,
    const common::document::ResolvedDocument* new_document);

}  // namespace quorva::database
