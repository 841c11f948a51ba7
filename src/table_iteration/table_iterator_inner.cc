#include "table_iteration/table_iterator_inner.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <string>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "common/knobs/knobs.h"
#include "common/persistence/repeatable.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"

namespace quorva::table_iteration {

namespace {

constexpr std::string_view kLogTarget = "table_iteration::table_iterator";

bool is_retriable(const errors::Error& e) {
  return errors::is_out_of_retention(e) || e.is<errors::DatabaseTimeoutError>();
}

// The document log walk of `walk_document_log`.
class WalkDocumentLog final : public FusedStream<IdPrevTs> {
 public:
  WalkDocumentLog(const TableIteratorInner& inner, TabletId tablet_id, Timestamp start_ts,
                  RepeatableTimestamp end_ts, std::set<InternalId>& seen_ids,
                  BufferedDocuments& buffered_documents)
      : inner_(inner),
        tablet_id_(tablet_id),
        start_ts_(start_ts),
        end_ts_(end_ts),
        seen_ids_(seen_ids),
        buffered_documents_(buffered_documents) {}

 protected:
  Future<std::optional<IdPrevTs>> step() override {
    if (!log_) {
      const Timestamp first = start_ts_.succ();
      // An empty window reads nothing (an unchanged table costs no log read).
      if (first > end_ts_.ts()) co_return std::nullopt;
      cp::RepeatablePersistence reader(inner_.persistence, end_ts_, inner_.retention_validator);
      log_ =
          reader.load_documents(cp::TimestampRange::inclusive(first, end_ts_.ts()), cp::Order::Asc);
    }
    while (true) {
      std::optional<cp::DocumentLogEntry> entry = co_await log_->next();
      if (!entry) co_return std::nullopt;
      std::optional<PrevTs> prev;
      if (entry->prev_ts) prev = PrevTs{*entry->prev_ts};
      if (auto it = buffered_documents_.find(entry->id.table()); it != buffered_documents_.end()) {
        // The first change after the snapshot names the snapshot revision: later ones don't.
        it->second.try_emplace(entry->id.internal_id(), prev);
      }
      if (entry->id.table() == tablet_id_) {
        const bool first_seen = seen_ids_.insert(entry->id.internal_id()).second;
        if (first_seen && prev) co_return IdPrevTs{entry->id, *prev};
      }
    }
  }

 private:
  TableIteratorInner inner_;
  TabletId tablet_id_;
  Timestamp start_ts_;
  RepeatableTimestamp end_ts_;
  std::set<InternalId>& seen_ids_;
  BufferedDocuments& buffered_documents_;
  BoxStream<cp::DocumentLogEntry> log_;
};

// The chunked revision lookups of `load_revisions_at_snapshot_ts`.
class LoadRevisions final : public FusedStream<LatestDocument> {
 public:
  LoadRevisions(const TableIteratorInner& inner, BoxStream<IdPrevTs> ids)
      : inner_(inner), ids_(std::move(ids)) {}

 protected:
  Future<std::optional<LatestDocument>> step() override {
    if (!upper_) upper_ = inner_.snapshot_ts.ts().succ();
    while (ready_.empty()) {
      if (input_done_) co_return std::nullopt;
      co_await load_chunk();
    }
    LatestDocument out = std::move(ready_.front());
    ready_.pop_front();
    co_return out;
  }

 private:
  Future<void> load_chunk() {
    // A failure of the input drops the partial chunk (and ends this stream).
    std::vector<IdPrevTs> chunk;
    const size_t chunk_size = std::max<size_t>(inner_.page_size, 1);
    while (chunk.size() < chunk_size) {
      std::optional<IdPrevTs> item = co_await ids_->next();
      if (!item) {
        input_done_ = true;
        break;
      }
      chunk.push_back(std::move(*item));
    }
    if (chunk.empty()) co_return;

    std::set<cp::DocumentPrevTsQuery> queries;
    for (const auto& [id, prev] : chunk) {
      if (prev.prev_ts >= *upper_) {
        throw errors::Error(
            fmt::format("Querying a prev_ts {} that does not lie within the snapshot {}",
                        prev.prev_ts.display(), inner_.snapshot_ts.display()));
      }
      queries.insert(cp::DocumentPrevTsQuery{id, *upper_, prev.prev_ts});
    }
    cp::RepeatablePersistence reader(inner_.persistence, inner_.snapshot_ts,
                                     inner_.retention_validator);
    cp::PrevTsRevisionMap old_revisions =
        co_await reader.previous_revisions_of_documents(std::move(queries));
    for (const auto& [id, prev] : chunk) {
      auto node = old_revisions.extract(cp::DocumentPrevTsQuery{id, *upper_, prev.prev_ts});
      if (node.empty()) {
        throw errors::Error(fmt::format("Missing revision at snapshot: ({}, {})", id.debug_string(),
                                        prev.debug_string()));
      }
      cp::DocumentLogEntry& revision = node.mapped();
      if (!revision.value) continue;  // deleted at the snapshot
      ready_.push_back(LatestDocument{revision.ts, std::move(*revision.value), revision.prev_ts});
    }
    if (!old_revisions.empty()) {
      throw errors::Error("logic error: unfetched results remain in old_revisions");
    }
  }

  TableIteratorInner inner_;
  BoxStream<IdPrevTs> ids_;
  std::optional<Timestamp> upper_;
  bool input_done_ = false;
  std::deque<LatestDocument> ready_;
};

class LoadIndexEntries final : public FusedStream<KeyedDocument> {
 public:
  LoadIndexEntries(BoxStream<LatestDocument> revisions,
                   std::map<InternalDocumentId, IndexKeyBytes> key_by_id)
      : revisions_(std::move(revisions)), key_by_id_(std::move(key_by_id)) {}

 protected:
  Future<std::optional<KeyedDocument>> step() override {
    std::optional<LatestDocument> revision = co_await revisions_->next();
    if (!revision) co_return std::nullopt;
    auto node = key_by_id_.extract(revision->value.id().internal_document_id());
    if (node.empty()) throw errors::Error("key_by_id missing");
    co_return KeyedDocument{std::move(node.mapped()), std::move(*revision)};
  }

 private:
  BoxStream<LatestDocument> revisions_;
  std::map<InternalDocumentId, IndexKeyBytes> key_by_id_;
};

// The walk of `reload_revisions_at_snapshot_ts`: whole documents pass through, each run of
// id-only entries is loaded with one `load_index_entries_at_snapshot_ts`.
class ReloadRevisions final : public FusedStream<KeyedDocument> {
 public:
  ReloadRevisions(const TableIteratorInner& inner, IterationDocuments::Docs docs)
      : inner_(inner), docs_(std::move(docs)), it_(docs_.begin()) {}

 protected:
  Future<std::optional<KeyedDocument>> step() override {
    while (true) {
      if (loading_) {
        std::optional<KeyedDocument> item = co_await loading_->next();
        if (item) co_return item;
        loading_.reset();
      }
      if (held_full_) {
        auto entry = held_full_;
        held_full_ = std::nullopt;
        co_return take_full(*entry);
      }
      if (it_ == docs_.end()) {
        if (pending_.empty()) co_return std::nullopt;
        start_loading();
        continue;
      }
      auto current = it_++;
      auto& [ts, doc] = current->second;
      if (!doc.is_full()) {
        pending_.emplace_back(doc.internal_document_id(), ts, current->first);
        continue;
      }
      if (pending_.empty()) co_return take_full(current);
      // The run of id-only entries before this one goes first, to keep key order.
      held_full_ = current;
      start_loading();
    }
  }

 private:
  using Iter = IterationDocuments::Docs::iterator;

  KeyedDocument take_full(Iter entry) {
    auto& [ts, doc] = entry->second;
    auto& full = std::get<IterationDocument::Full>(doc.doc);
    return KeyedDocument{entry->first, LatestDocument{ts, std::move(full.value), full.prev_ts}};
  }

  void start_loading() {
    loading_ = inner_.load_index_entries_at_snapshot_ts(std::move(pending_));
    pending_.clear();
  }

  TableIteratorInner inner_;
  IterationDocuments::Docs docs_;
  Iter it_;
  std::vector<std::tuple<InternalDocumentId, Timestamp, IndexKeyBytes>> pending_;
  std::optional<Iter> held_full_;
  BoxStream<KeyedDocument> loading_;
};

}  // namespace

Future<IndexPageRead> TableIteratorInner::fetch_page(IndexId index_id, TabletId tablet_id,
                                                     TableScanCursor& cursor) const {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("fetch_page");
  uint32_t attempt = 0;
  while (true) {
    const RepeatableTimestamp recent = co_await cp::new_static_repeatable_recent(persistence);
    const RepeatableTimestamp ts = std::max(snapshot_ts, recent);
    cp::RepeatablePersistence reader(persistence, ts, retention_validator);
    const cp::PersistenceSnapshot snapshot = reader.read_snapshot(ts);

    std::vector<KeyedDocument> entries;
    std::optional<errors::Error> failure;
    try {
      BoxStream<KeyedDocument> scan =
          snapshot.index_scan(index_id, tablet_id, cursor.interval(), cp::Order::Asc, page_size);
      while (entries.size() < page_size) {
        std::optional<KeyedDocument> item = co_await scan->next();
        if (!item) break;
        entries.push_back(std::move(*item));
      }
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (failure) {
      if (attempt < common::knobs::TABLE_ITERATOR_MAX_RETRIES.get() && is_retriable(*failure)) {
        log::warn(kLogTarget, "TableIterator hit retriable error {}, retrying...",
                  failure->display());
        ++attempt;
        continue;  // the cursor has not moved: the same range again, at a fresh timestamp
      }
      throw std::move(*failure);
    }
    if (page_size > 0) {
      if (entries.size() < page_size) {
        cursor.advance(CursorPosition::end());
      } else {
        cursor.advance(CursorPosition::after(
            common::interval::BinaryKey::from_bytes(entries.back().first.as_span())));
      }
    }
    co_return IndexPageRead{std::move(entries), ts};
  }
}

BoxStream<IdPrevTs> TableIteratorInner::walk_document_log(
    TabletId tablet_id, Timestamp start_ts, RepeatableTimestamp end_ts,
    std::set<InternalId>& seen_ids, BufferedDocuments& buffered_documents) const {
  return std::make_unique<WalkDocumentLog>(*this, tablet_id, start_ts, end_ts, seen_ids,
                                           buffered_documents);
}

BoxStream<LatestDocument> TableIteratorInner::load_revisions_at_snapshot_ts(
    BoxStream<IdPrevTs> ids) const {
  return std::make_unique<LoadRevisions>(*this, std::move(ids));
}

BoxStream<KeyedDocument> TableIteratorInner::load_index_entries_at_snapshot_ts(
    std::vector<std::tuple<InternalDocumentId, Timestamp, IndexKeyBytes>> entries) const {
  std::map<InternalDocumentId, IndexKeyBytes> key_by_id;
  std::vector<IdPrevTs> ids;
  ids.reserve(entries.size());
  for (auto& [id, ts, key] : entries) {
    ids.emplace_back(id, PrevTs{ts});
    key_by_id.insert_or_assign(id, std::move(key));
  }
  return std::make_unique<LoadIndexEntries>(
      load_revisions_at_snapshot_ts(cp::stream_from_vector(std::move(ids))), std::move(key_by_id));
}

BoxStream<KeyedDocument> TableIteratorInner::reload_revisions_at_snapshot_ts(
    IterationDocuments documents) const {
  return std::make_unique<ReloadRevisions>(*this, std::move(documents).into_docs());
}

Future<void> TableIteratorInner::fetch_skipped_keys(TabletId tablet_id,
                                                    const IndexedFields& indexed_fields,
                                                    const std::optional<CursorPosition>& page_start,
                                                    Timestamp start_ts, RepeatableTimestamp end_ts,
                                                    IterationDocuments& skipped_keys,
                                                    std::set<InternalId>& seen_ids,
                                                    BufferedDocuments& buffered_documents) const {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("fetch_skipped_keys");
  span.add_property("start_ts", start_ts.display());
  span.add_property("end_ts", end_ts.display());
  BoxStream<LatestDocument> revisions = load_revisions_at_snapshot_ts(
      walk_document_log(tablet_id, start_ts, end_ts, seen_ids, buffered_documents));
  while (true) {
    std::optional<LatestDocument> revision = co_await revisions->next();
    if (!revision) break;
    IndexKeyBytes key = common::index::index_key_bytes(
        revision->value.value(), indexed_fields.fields(), revision->value.developer_id());
    // A scan that already passed the key returned the document unchanged on an earlier page.
    if (cursor_has_walked(page_start, key)) continue;
    skipped_keys.insert(std::move(key), revision->ts, std::move(revision->value),
                        revision->prev_ts);
  }
}

}  // namespace quorva::table_iteration
