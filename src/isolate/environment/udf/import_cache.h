#pragma once
// What the import phase of a query or mutation reads from system tables, kept across runs.
//
// Every run reads the same rows before its module is evaluated (the function configuration, the
// environment variables, the canonical URLs, the component's records, the latest source package,
// the module's row). Those tables are held whole in memory, and each such index comes with the
// timestamp at which it last changed: a copy read at or after that change holds at every later
// timestamp until the next one. An entry therefore keeps, beside the values, the last-change
// timestamps of every in-memory index (some of these reads, like the preloaded environment
// variables, record nothing in the read set, so the entry cannot tell which indexes it needs) and
// the read set its reads recorded, each of which must be of an in-memory index. A run whose
// in-memory indexes carry the same timestamps takes the values and merges the recorded reads into
// its own transaction, so its read set is the one the reads themselves would have left; any other
// run reads afresh. A system table written (a push, a changed variable) makes every entry miss
// once. Runs whose transaction holds writes never use or fill the cache (their reads see their own
// writes).
//
// Shared by the runs of one function runner across the isolate threads: `find` and `store` hold
// the lock only to copy a pointer; entries are immutable once stored.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types/index_name.h"
#include "database/reads.h"
#include "database/transaction.h"
#include "sync_types/timestamp.h"

namespace quorva::isolate {

// The in-memory indexes as one run's snapshot sees them.
struct IndexVersions {
  std::map<common::types::IndexId, sync_types::Timestamp> last_modified;
};

class ImportReadCache {
 public:
  struct Entry {
    std::vector<std::pair<common::types::IndexId, sync_types::Timestamp>> depends_on;
    database::TransactionReadSet reads;
    std::shared_ptr<const void> value;
  };
  // Entries beyond this empty the cache (a deployment holds a few per component and module).
  static constexpr size_t kMaxEntries = 4096;

  // The entry under `key` when every index it depends on still carries the timestamp it had.
  std::shared_ptr<const Entry> find(const std::string& key, const IndexVersions& now) const;
  void store(std::string key, std::shared_ptr<const Entry> entry);
  size_t size() const;

  // The entry for reads made in `reads` by a transaction whose indexes are `now`: none when a
  // read touched an index that is not held in memory (or a text search), as nothing would tell
  // when it changes, or when no index is held in memory.
  static std::shared_ptr<Entry> entry_for(const database::Transaction& tx,
                                          const database::TransactionReadSet& reads,
                                          const IndexVersions& now);
  // Makes `entry` depend on every in-memory index of `now`; false when a read of `reads` is not of
  // one of them.
  static bool add_dependencies(Entry& entry, const database::Transaction& tx,
                               const database::TransactionReadSet& reads, const IndexVersions& now);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

// What a run hands its import phase for the cache: the shared cache and its own snapshot's index
// versions. Either missing turns the cache off.
struct ImportCacheAccess {
  std::shared_ptr<ImportReadCache> cache;
  std::shared_ptr<const IndexVersions> versions;
  // The deployment the run belongs to: the first part of every key.
  std::string deployment;
  std::string key(std::string_view rest) const {
    std::string out = deployment;
    out += '\0';
    out += rest;
    return out;
  }
  bool usable(const database::Transaction& tx) const {
    return cache != nullptr && versions != nullptr && tx.writes().is_empty();
  }
};

}  // namespace quorva::isolate
