#pragma once
// Where the search index workers find the wake signals of their database's committer. The
// committer makes the signals when it starts (`Committer::start`) and only its client holds them;
// it also publishes them here under the store it writes to, and a worker given the `Database`
// looks them up through that store. One committer writes a store at a time: a database loaded
// again on the same store publishes its own signals in place of the old ones.
#include <memory>

#include "common/persistence/persistence.h"
#include "database/search_index_managers.h"

namespace quorva::database {

class Database;

// Publishes `signals` as those of the committer writing to `store`. Held weakly: they go with
// the last committer client that holds them.
void publish_search_flusher_wake_signals(const common::persistence::Persistence* store,
                                         const std::shared_ptr<SearchFlusherWakeSignals>& signals);

// The wake signals of `db`'s committer; null once that committer is gone.
std::shared_ptr<SearchFlusherWakeSignals> search_flusher_wake_signals(const Database& db);

}  // namespace quorva::database
