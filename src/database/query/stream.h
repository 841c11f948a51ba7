#pragma once
// The vocabulary every step of a running query shares: what one `next` yields (`StreamStep`), the
// document form queries hand out (`DeveloperDocument`), the page request an index range source
// asks for (`IndexRangeRequest`; the page itself is `database::IndexRangeResponse`), the key of a
// query in a batch, and the three query errors.
//
// Kept apart from `mod.h` so that the source steps (index range, search) can be held inline by
// `QueryNode` without including it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/interval/interval.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "common/version/client_version.h"
#include "value/id_v6.h"
#include "value/value.h"

namespace quorva::database::query {

using common::interval::CursorPosition;
using common::interval::Interval;
using common::interval::Order;
using common::types::StableIndexName;
using common::types::WriteTimestamp;

// The version of the calling client library; virtual tables refuse a read without one and it
// selects the text search version.
using ClientVersionOpt = std::optional<common::version::ClientVersion>;

// A document as functions see it: its public id (the table number, not the tablet), its creation
// time and its fields.
struct DeveloperDocument {
  value::DeveloperDocumentId id;
  common::document::CreationTime creation_time;
  value::QuorvaObject value;

  static DeveloperDocument from_resolved(const common::document::ResolvedDocument& doc) {
    return DeveloperDocument{doc.developer_id(), doc.creation_time(), doc.value()};
  }
  // The object form a virtual-table converter returns: `_id` and `_creationTime` are read from
  // it. Plain errors when either is missing or malformed.
  static DeveloperDocument from_object(value::QuorvaObject object);

  // The size queries add to their byte counts: the object value's size.
  uint64_t size() const noexcept { return value.size(); }
  // The same document bound to `tablet` (the value is re-checked as a stored document).
  common::document::ResolvedDocument to_resolved(const value::TabletId& tablet) const;

  friend bool operator==(const DeveloperDocument& a, const DeveloperDocument& b) {
    return a.id == b.id && a.creation_time == b.creation_time && a.value == b.value;
  }
};

using DocumentAndTs = std::pair<DeveloperDocument, WriteTimestamp>;

// One page an index range source needs before it can continue.
struct IndexRangeRequest {
  Interval interval;
  StableIndexName stable_index_name;
  Order order = Order::Asc;
  uint64_t max_size = 0;
};

// The result of one `next`: a document (or, absent, the end), or a page request.
struct StreamStep {
  struct Produced {
    std::optional<DocumentAndTs> item;
  };
  struct NeedsFetch {
    IndexRangeRequest request;
  };
  std::variant<Produced, NeedsFetch> v;

  static StreamStep produced(std::optional<DocumentAndTs> item) {
    return StreamStep{Produced{std::move(item)}};
  }
  static StreamStep end() { return StreamStep{Produced{std::nullopt}}; }
  static StreamStep needs_fetch(IndexRangeRequest request) {
    return StreamStep{NeedsFetch{std::move(request)}};
  }
  Produced* as_produced() noexcept { return std::get_if<Produced>(&v); }
  NeedsFetch* as_needs_fetch() noexcept { return std::get_if<NeedsFetch>(&v); }
};

// The caller's name for one query in a batch.
using BatchKey = uint64_t;

// BadRequest "InvalidCursor" over a JsError (custom data {"isQuorvaSystemError": true,
// "paginationError": "InvalidCursor"}) over the plain error "InvalidCursor".
errors::Error invalid_cursor();
// PaginationLimit "QueryScannedTooMuchDataError": "Query scanned too much data (fetched {}
// bytes)."
errors::Error query_scanned_too_much_data(uint64_t bytes_read);
// PaginationLimit "QueryScannedTooManyDocumentsError": "Query scanned too many documents (fetched
// {})."
errors::Error query_scanned_too_many_documents_error(uint64_t rows_read);

}  // namespace quorva::database::query
