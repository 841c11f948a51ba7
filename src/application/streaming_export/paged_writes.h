#pragma once
// The page loop of the connector imports: rows applied in order in one transaction until one
// reaches a transaction limit, which commits the page before it and applies the row again in a
// fresh transaction (a second failure ends the call; earlier pages stay committed).
#include <vector>

#include "application/application.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "errors/error_chain.h"

namespace quorva::application::streaming_export {

// `apply(tx, row)` writes one row. The page commits are written as `page_source`, the last one
// as `last_source` (both static text); one usage accumulator without v1 database ingress serves
// every page.
template <typename Row, typename Apply>
runtime::Future<void> write_in_pages(const Application& app, Identity identity,
                                     const std::vector<Row>& rows, Apply apply,
                                     const char* page_source, const char* last_source) {
  auto usage = database::UsageStatsTracker::make();
  usage->without_v1_database_ingress();
  database::Transaction tx = co_await app.database().begin_with_usage(identity, usage);
  for (const Row& row : rows) {
    bool full = false;
    try {
      co_await apply(tx, row);
    } catch (const errors::Error& e) {
      if (!errors::is_pagination_limit(e)) throw;
      full = true;
    }
    if (!full) continue;
    (void)co_await app.commit(std::move(tx), database::WriteSource::system(page_source));
    tx = co_await app.database().begin_with_usage(identity, usage);
    co_await apply(tx, row);
  }
  (void)co_await app.commit(std::move(tx), database::WriteSource::system(last_source));
}

}  // namespace quorva::application::streaming_export
