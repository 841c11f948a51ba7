#pragma once
// The cron jobs of every namespace (root and components) in the order they fall due.
//
// `CronJobStream` merges, per namespace that has a `_cron_jobs` table, the `by_next_ts` index of
// `_cron_next_run` (whole index, ascending) into one order by (next run time, namespace), and
// joins each next-run row with the `_cron_jobs` row it names. It has no time bound: the reader
// stops when it has seen enough. Each namespace is read one row ahead of what was handed out, no
// more; every read (table mapping, index ranges, job rows) enters the transaction's read set, so
// a subscription on it learns of any change. Nothing is written.
//
// Errors end the stream after they are thrown once: a next-run row that does not parse ("Failed
// to parse document id: {}" over the reader's error), a next-run row whose job row is missing
// ("No cron job found"), and the query layer's own.
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"
#include "database/system_query/system_query.h"
#include "model/cron_jobs/cron_jobs.h"
#include "model/cron_jobs/job_rows.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::cron_jobs {

class CronJobStream {
 public:
  // Borrows `tx` for the stream's life; nothing is read before the first `next`.
  explicit CronJobStream(database::Transaction& tx) : tx_(tx) {}
  CronJobStream(CronJobStream&&) = default;

  // The next job in (next run time, namespace) order; none at the end. After a failure (thrown)
  // or the end, none.
  runtime::Future<std::optional<CronJob>> next();

 private:
  using Query = database::SystemQuery<CronNextRunTable>;
  struct Key {
    sync_types::Timestamp next_ts;
    value::TableNamespace ns;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    CronJob job;
    std::shared_ptr<Query> query;
  };

  // Reads the next row of `query` and puts its job into the merge map; nothing at its end.
  runtime::Future<void> advance(value::TableNamespace ns, std::shared_ptr<Query> query);
  runtime::Future<void> start();

  database::Transaction& tx_;
  enum class State { NotStarted, HandingOut, Finished } state_ = State::NotStarted;
  std::map<Key, Entry> merge_;
  // The namespace whose job was handed out last: advanced on the next call.
  std::optional<std::pair<value::TableNamespace, std::shared_ptr<Query>>> pending_advance_;
};

inline CronJobStream stream_cron_jobs_to_run(database::Transaction& tx) { return CronJobStream(tx); }

// The job of one `_cron_next_run` row of `ns`, joined with its `_cron_jobs` row ("No cron job
// found" when there is none).
runtime::Future<CronJob> cron_from_doc(const value::TableNamespace& ns,
                                       std::shared_ptr<const common::document::ParsedDocument<CronNextRun>> next_run,
                                       database::Transaction& tx);

}  // namespace quorva::model::cron_jobs
