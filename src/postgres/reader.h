#pragma once
// The reading side of the Postgres persistence: document-log streams, index scans, previous
// revisions looked up eight to a statement, and global values.
#include "common/persistence/persistence.h"
#include "postgres/document_log.h"
#include "postgres/index_scan.h"

namespace quorva::postgres {

class PostgresReader final : public common::persistence::PersistenceReader {
 public:
  PostgresReader(IndexScanTarget target, common::persistence::PersistenceVersion version)
      : target_(std::move(target)), version_(version) {}

  common::persistence::BoxStream<common::persistence::DocumentLogEntry> load_documents(
      common::persistence::TimestampRange range, common::interval::Order order, uint32_t page_size,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  common::persistence::BoxStream<common::persistence::DocumentLogEntry> load_documents_from_table(
      value::TabletId tablet_id, common::persistence::TimestampRange range,
      common::interval::Order order, uint32_t page_size,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  common::persistence::BoxStream<common::persistence::RevisionPair> load_revision_pairs(
      std::optional<value::TabletId> tablet_id, common::persistence::TimestampRange range,
      common::interval::Order order, uint32_t page_size,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  common::persistence::BoxStream<common::persistence::IndexScanItem> index_scan(
      common::types::IndexId index_id, value::TabletId tablet_id, sync_types::Timestamp read_ts,
      common::interval::Interval interval, common::interval::Order order, size_t size_hint,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  runtime::Future<std::optional<json::Value>> get_persistence_global(
      common::persistence::PersistenceGlobalKey key) override;
  common::persistence::PersistenceVersion version() override { return version_; }
  // The planner's sizes of the five tables (documents, indexes, leases, read_only,
  // persistence_globals), whole tables (all instances of a multitenant layout).
  runtime::Future<std::vector<common::persistence::PersistenceTableSize>> table_size_stats()
      override;

 protected:
  runtime::Future<common::persistence::PrevRevisionMap> read_previous_revisions(
      const std::set<common::persistence::PrevRevisionKey>& ids) override;
  runtime::Future<common::persistence::PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<common::persistence::DocumentPrevTsQuery>& ids) override;

 private:
  IndexScanTarget target_;
  common::persistence::PersistenceVersion version_;
};

// The lookup statements of the previous-revision reads: eight lookups in one (`batch`) or one.
std::string previous_revisions_statement(bool batch, bool exact_ts, bool multitenant);

}  // namespace quorva::postgres
