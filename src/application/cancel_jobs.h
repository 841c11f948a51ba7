#pragma once
// Cancelling every scheduled function of one component, optionally only those of one function
// and only those due within a window, for the dashboard's cancel-all.
//
// The work goes in batches, each one audited administrative transaction: it cancels at most a
// batch of jobs, records one "cancel_all_scheduled_functions" event when it cancelled any, and
// commits under "application_cancel_all_jobs"; batches repeat until one comes back short.
// Batches committed before a failure stay committed; the failing batch cancels nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "application/audit_logging.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "sync_types/timestamp.h"
#include "sync_types/udf_path.h"

namespace quorva::application {

// Which jobs a cancel-all takes: those in `component`'s tables, of `function` when given (its
// canonical path within the component at `function_component`, the root when absent), due at or
// after `start` and before `end` (0 and 2^63 - 1 when absent).
struct CancelAllJobsScope {
  common::components::ComponentId component = common::components::ComponentId::root();
  std::optional<sync_types::CanonicalizedUdfPath> function = std::nullopt;
  std::optional<sync_types::Timestamp> start = std::nullopt;
  std::optional<sync_types::Timestamp> end = std::nullopt;
  std::optional<common::components::ComponentPath> function_component = std::nullopt;
};

// One batch inside `transaction`: cancels the jobs of `scope` in due order, at most `max_jobs`
// of them (none for 0), and yields their number with one audit event (the path of `component`
// and its id's text) when it is above 0, else none. A failing read or cancel, or a `component`
// that does not exist (looked up in every batch), throws.
runtime::Future<Audited<uint64_t>> cancel_jobs_batch(database::Transaction& transaction,
                                                     CancelAllJobsScope scope, uint64_t max_jobs);

// Batches of `batch_size` jobs for `identity` (which must be allowed to write the audit log),
// each in the retry loop of audited changes, until one cancels fewer than `batch_size` (or none:
// a batch size of 0 makes one empty batch). Returns
// the number each committed batch cancelled, in order.
runtime::Future<std::vector<uint64_t>> cancel_all_jobs_in_batches(
    const database::Database& db, events::LogSender& log_sender,
    common::identity::Identity identity, RequestMetadata request, CancelAllJobsScope scope,
    uint64_t batch_size);

// `cancel_all_jobs_in_batches` with batches of MAX_JOBS_CANCEL_BATCH (1000 by default).
runtime::Future<std::vector<uint64_t>> cancel_all_jobs(const database::Database& db,
                                                       events::LogSender& log_sender,
                                                       common::identity::Identity identity,
                                                       RequestMetadata request,
                                                       CancelAllJobsScope scope);

}  // namespace quorva::application
