#include "database/search_flusher_wake.h"

#include <map>
#include <mutex>

#include "database/database.h"

namespace quorva::database {

namespace {
struct Published {
  std::mutex mu;
  // Keyed by the store's address: an entry is only read while its database (which holds the
  // store) is alive, so an address reused after a store is gone finds an expired entry or a new
  // one.
  std::map<const common::persistence::Persistence*, std::weak_ptr<SearchFlusherWakeSignals>>
      by_store;  // guarded by mu
};

Published& published() {
  static Published* p = new Published();
  return *p;
}
}  // namespace

void publish_search_flusher_wake_signals(const common::persistence::Persistence* store,
                                         const std::shared_ptr<SearchFlusherWakeSignals>& signals) {
  Published& p = published();
  std::lock_guard lock(p.mu);
  std::erase_if(p.by_store, [](const auto& entry) { return entry.second.expired(); });
  p.by_store[store] = signals;
}

std::shared_ptr<SearchFlusherWakeSignals> search_flusher_wake_signals(const Database& db) {
  Published& p = published();
  std::lock_guard lock(p.mu);
  const auto it = p.by_store.find(db.persistence().get());
  return it == p.by_store.end() ? nullptr : it->second.lock();
}

}  // namespace quorva::database
