#include "isolate/environment/udf/import_cache.h"

namespace quorva::isolate {

std::shared_ptr<const ImportReadCache::Entry> ImportReadCache::find(const std::string& key,
                                                                    const IndexVersions& now) const {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  for (const auto& [index, ts] : entry->depends_on) {
    auto it = now.last_modified.find(index);
    if (it == now.last_modified.end() || !(it->second == ts)) return nullptr;
  }
  return entry;
}

void ImportReadCache::store(std::string key, std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

size_t ImportReadCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ImportReadCache::add_dependencies(Entry& entry, const database::Transaction& tx,
                                       const database::TransactionReadSet& reads,
                                       const IndexVersions& now) {
  if (now.last_modified.empty() || !reads.read_set().search().empty()) return false;
  const indexing::IndexRegistry& registry = tx.index().index_registry();
  for (const auto& [name, index_reads] : reads.read_set().indexed()) {
    const auto* index = registry.get_enabled(name);
    if (index == nullptr || !now.last_modified.contains(index->id())) return false;
  }
  entry.depends_on.assign(now.last_modified.begin(), now.last_modified.end());
  return true;
}

std::shared_ptr<ImportReadCache::Entry> ImportReadCache::entry_for(
    const database::Transaction& tx, const database::TransactionReadSet& reads,
    const IndexVersions& now) {
  auto entry = std::make_shared<Entry>();
  if (!add_dependencies(*entry, tx, reads, now)) return nullptr;
  entry->reads = reads;
  return entry;
}

}  // namespace quorva::isolate
