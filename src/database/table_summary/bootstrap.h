#pragma once
// Computing table summaries from persistence: from the stored checkpoint when it is usable, else
// by scanning every table at one snapshot, then walking the document log to the timestamp asked
// for (forwards, or backwards reversing each revision when the start lies after it).
#include <memory>

#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "database/table_summary/table_summary.h"

namespace quorva::database::table_summary {

namespace cp = common::persistence;
using common::types::RepeatableTimestamp;

// Every document of every table (not deleted) at `ts`, read with table iterators, logging
// "Collecting table summary with {} documents" at every 10,000 documents of a table.
runtime::Future<TableSummaries> scan_all_tables(runtime::RuntimePtr runtime,
                                                cp::PersistenceReaderPtr reader,
                                                cp::RetentionValidatorPtr retention_validator,
                                                RepeatableTimestamp ts);

// `base` moved to `to` along the document log. A table whose `_tables` row becomes Deleting (or
// goes) on the way forward is dropped. Fails when a revision's previous document can no longer
// be read.
runtime::Future<TableSummarySnapshot> stream_transactions(
    TableSummarySnapshot base, cp::PersistenceReaderPtr reader,
    cp::RetentionValidatorPtr retention_validator, RepeatableTimestamp to);

// The summaries at `target`: from the stored checkpoint, or, when there is none, when it does not
// parse or when it lies below the document retention bound (it is then reported), from a scan of
// every table at `target`.
runtime::Future<TableSummarySnapshot> bootstrap(runtime::RuntimePtr runtime,
                                                cp::PersistenceReaderPtr reader,
                                                cp::RetentionValidatorPtr retention_validator,
                                                RepeatableTimestamp target);

}  // namespace quorva::database::table_summary
