#include "indexing/cache/index_cache_reader.h"

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "fmt/format.h"

namespace quorva::indexing {

namespace {

// The log target of the database index snapshot, through which these reads are made.
constexpr std::string_view kSnapshotTarget = "indexing::database_index_snapshot";

// Sampling only: each thread draws from its own generator, seeded from a process-wide counter.
uint32_t draw_percent() {
  static std::atomic<uint64_t> seeds{0x2545F4914F6CDD1DULL};
  thread_local std::minstd_rand generator(
      static_cast<uint32_t>(seeds.fetch_add(0x9E3779B97F4A7C15ULL)));
  return std::uniform_int_distribution<uint32_t>(0, 99)(generator);
}

template <typename T>
std::string text_of(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

std::string order_text(Order order) { return text_of(order); }

// The page as the shared cache keeps it: entries whose documents keep the object they were
// packed from (for this page's reader) are copied without it, so the cache holds bytes alone.
IndexPage bytes_only(const IndexPage& page) {
  IndexPage out{{}, page.second};
  out.first.reserve(page.first.size());
  for (const IndexEntryPtr& entry : page.first) {
    const common::document::PackedDocument& doc = entry->value;
    if (!doc.value().keeps_value()) {
      out.first.push_back(entry);
      continue;
    }
    out.first.push_back(std::make_shared<const IndexEntry>(IndexEntry{
        entry->key, entry->ts,
        common::document::PackedDocument::from_parts(doc.value().without_value(), doc.size(),
                                                     doc.id()),
        entry->prev_ts}));
  }
  return out;
}

}  // namespace

IndexCacheReader::IndexCacheReader(IndexCacheHandle index_cache,
                                   std::shared_ptr<const IndexRegistryView> index_registry,
                                   std::shared_ptr<IndexReader> persistence,
                                   std::optional<uint8_t> verify_percent)
    : index_cache_(std::move(index_cache)),
      index_registry_(std::move(index_registry)),
      persistence_(std::move(persistence)),
      verify_percent_(verify_percent ? *verify_percent
                                     : common::knobs::INDEX_CACHE_VERIFY_PERCENT.get()) {}

runtime::Future<IndexPage> IndexCacheReader::index_page(IndexId index_id, value::TabletId tablet_id,
                                                        Interval interval, Order order,
                                                        size_t max_results) {
  auto shared = std::make_shared<const Interval>(std::move(interval));
  Timestamp ts = persistence_->timestamp();
  std::optional<CachedPage> hit = index_cache_.get(index_id, shared, ts, order, max_results);
  if (hit) {
    IndexPage cached{std::move(hit->entries), std::move(hit->cursor)};
    if (verify_percent_ > 0 && draw_percent() < verify_percent_) {
      IndexPage persisted =
          co_await persistence_->index_page(index_id, tablet_id, *shared, order, max_results);
      if (!index_page_eq(cached, persisted)) {
        std::optional<TabletIndexName> name = index_registry_->enabled_index_by_index_id(index_id);
        log_index_page_mismatch(index_id, name, tablet_id, order, max_results, hit->ts, ts, cached,
                                persisted);
        throw errors::Error(fmt::format(
            "IndexCache result does not match Persistence index_page for index_id {} tablet_id {} "
            "interval {} order {} max_results {} begin_ts {}",
            index_id.display(), tablet_id.display(), text_of(*shared), order_text(order),
            max_results, hit->ts.display()));
      }
    }
    co_return cached;
  }
  IndexPage page =
      co_await persistence_->index_page(index_id, tablet_id, *shared, order, max_results);
  index_cache_.populate(index_id, shared, ts, order, max_results, bytes_only(page),
                        *index_registry_);
  co_return page;
}

void log_index_page_mismatch(const IndexId& index_id, const std::optional<TabletIndexName>& name,
                             const value::TabletId& tablet_id, Order order, size_t max_results,
                             Timestamp cache_ts, Timestamp snapshot_ts, const IndexPage& cached,
                             const IndexPage& persisted) {
  const std::string none = "none";
  std::string diff_kind = "none";
  std::string diff_index = none;
  std::string cached_id = none, cached_entry_ts = none, cached_size = none;
  std::string persistence_id = none, persistence_entry_ts = none, persistence_size = none;
  auto fill = [](const IndexEntry& e, std::string& id, std::string& ts, std::string& size) {
    id = e.value.developer_id().debug_string();
    ts = e.ts.debug_string();
    size = std::to_string(e.value.size());
  };
  const auto& c = cached.first;
  const auto& p = persisted.first;
  for (size_t i = 0;; ++i) {
    if (i >= c.size()) {
      if (p.size() > c.size()) {
        diff_kind = "persistence_has_extra";
        diff_index = std::to_string(c.size());
        fill(*p[c.size()], persistence_id, persistence_entry_ts, persistence_size);
      }
      break;
    }
    if (i >= p.size()) {
      diff_kind = "cache_has_extra";
      diff_index = std::to_string(p.size());
      fill(*c[p.size()], cached_id, cached_entry_ts, cached_size);
      break;
    }
    const IndexEntry& a = *c[i];
    const IndexEntry& b = *p[i];
    if (index_entry_eq(a, b)) continue;
    if (a.key != b.key) {
      diff_kind = "key_mismatch";
    } else if (!(a.value == b.value)) {
      diff_kind = a.ts == b.ts ? "value_mismatch_same_ts" : "value_mismatch";
    } else {
      diff_kind = "ts_only_mismatch";
    }
    diff_index = std::to_string(i);
    fill(a, cached_id, cached_entry_ts, cached_size);
    fill(b, persistence_id, persistence_entry_ts, persistence_size);
    break;
  }
  std::vector<log::Field> fields{
      {"index_id", index_id.debug_string()},
      {"index_name", name ? name->debug_string() : none},
      {"tablet_id", tablet_id.debug_string()},
      {"order", order_text(order)},
      {"max_results", std::to_string(max_results)},
      {"cache_ts", cache_ts.debug_string()},
      {"snapshot_ts", snapshot_ts.debug_string()},
      {"cached_len", std::to_string(c.size())},
      {"persistence_len", std::to_string(p.size())},
      {"cursors_match", cached.second == persisted.second ? "true" : "false"},
      {"diff_kind", diff_kind},
      {"diff_index", diff_index},
      {"cached_id", cached_id},
      {"cached_entry_ts", cached_entry_ts},
      {"cached_size", cached_size},
      {"persistence_id", persistence_id},
      {"persistence_entry_ts", persistence_entry_ts},
      {"persistence_size", persistence_size},
  };
  log::SpanGuard span(log::make_span("index_page_mismatch", std::move(fields)));
  log::warn(kSnapshotTarget, "IndexCache result does not match Persistence");
}

}  // namespace quorva::indexing
