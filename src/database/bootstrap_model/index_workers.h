#pragma once
// What the search index workers keep per text or vector index in `_index_worker_metadata`: the
// index's kind and its fast-forward timestamp (the time up to which an idle index is known to
// be complete).
//
// Stored row: {"index_id": the internal id's text, "index_metadata": {"metadata_type":
// "text_search" | "vector_search", "metadata": {"fast_forward_ts": int64}}}; every key required.
// Reading checks, in order: the id, the timestamp ("out of range integral type conversion
// attempted" when negative), the kind ("Invalid `metadata_type` field value for
// IndexWorkerMetadata: {}").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/document/parsed_document.h"
#include "common/persistence/repeatable.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "indexing/index_registry.h"
#include "sync_types/timestamp.h"
#include "value/record.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

struct SerializedIndexWorkerBatchMetadata {
  int64_t fast_forward_ts = 0;
  static constexpr std::string_view kRecordName = "SerializedIndexWorkerBatchMetadata";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("fast_forward_ts", &SerializedIndexWorkerBatchMetadata::fast_forward_ts));
  }
};

struct SerializedIndexWorkerMetadata {
  std::string metadata_type;
  SerializedIndexWorkerBatchMetadata metadata;
  static constexpr std::string_view kRecordName = "SerializedIndexWorkerMetadata";
  static constexpr auto record_fields() {
    return std::tuple(value::field("metadata_type", &SerializedIndexWorkerMetadata::metadata_type),
                      value::field("metadata", &SerializedIndexWorkerMetadata::metadata));
  }
};

struct SerializedIndexWorkerMetadataRecord {
  std::string index_id;
  SerializedIndexWorkerMetadata index_metadata;
  static constexpr std::string_view kRecordName = "SerializedIndexWorkerMetadataRecord";
  static constexpr auto record_fields() {
    using S = SerializedIndexWorkerMetadataRecord;
    return std::tuple(value::field("index_id", &S::index_id),
                      value::field("index_metadata", &S::index_metadata));
  }
};

struct IndexWorkerBatchMetadata {
  sync_types::Timestamp fast_forward_ts = sync_types::Timestamp::min();
  friend bool operator==(const IndexWorkerBatchMetadata&, const IndexWorkerBatchMetadata&) = default;
};

struct IndexWorkerMetadata {
  enum class Kind { TextSearch, VectorSearch };
  Kind kind = Kind::TextSearch;
  IndexWorkerBatchMetadata metadata;

  static IndexWorkerMetadata text_search(IndexWorkerBatchMetadata m = {}) {
    return {Kind::TextSearch, m};
  }
  static IndexWorkerMetadata vector_search(IndexWorkerBatchMetadata m = {}) {
    return {Kind::VectorSearch, m};
  }
  friend bool operator==(const IndexWorkerMetadata&, const IndexWorkerMetadata&) = default;
};

struct IndexWorkerMetadataRecord {
  common::types::IndexId index_id;
  IndexWorkerMetadata index_metadata;

  using Serialized = SerializedIndexWorkerMetadataRecord;
  static IndexWorkerMetadataRecord from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;
  static IndexWorkerMetadataRecord from_object(value::QuorvaObject object);
  friend bool operator==(const IndexWorkerMetadataRecord&,
                         const IndexWorkerMetadataRecord&) = default;
};

using IndexWorkerMetadataDoc = common::document::ParsedDocument<IndexWorkerMetadataRecord>;

// The typed model of `_index_worker_metadata` over one transaction. It never changes or deletes
// an existing row.
class IndexWorkerMetadataModel {
 public:
  explicit IndexWorkerMetadataModel(Transaction& tx) : tx_(tx) {}

  // The index's row, or none; two rows fail with the unique query's error.
  runtime::Future<std::optional<std::shared_ptr<const IndexWorkerMetadataDoc>>> get_metadata(
      common::types::IndexId index_id);
  // The later of `ts` and the row's fast-forward timestamp (`ts` without a row).
  runtime::Future<sync_types::Timestamp> get_fast_forward_ts(sync_types::Timestamp ts,
                                                             common::types::IndexId index_id);
  // The index's row, inserting one with `default_metadata` first when there is none.
  runtime::Future<IndexWorkerMetadataDoc> get_or_create_metadata(
      common::types::IndexId index_id, IndexWorkerMetadata default_metadata);

 private:
  Transaction& tx_;
};

// The index's stored fast-forward timestamp read straight from a persistence snapshot (through
// `by_index_doc_id`), or none without a row. Records nothing.
runtime::Future<std::optional<sync_types::Timestamp>> load_metadata_fast_forward_ts(
    const indexing::IndexRegistry& registry, const common::persistence::PersistenceSnapshot& snapshot,
    const value::TableMapping& table_mapping, common::types::IndexId index_id);

}  // namespace quorva::database::bootstrap_model
