#pragma once
// Commits that have their timestamp but are not yet published, oldest first. A new commit is
// checked against them too (the write log holds only published ones), builds its snapshot on the
// newest of them, and publication takes them in order. Only the committer's task uses this, so it
// has no lock.
//
// `Snapshot` is the database state after each pending commit: a cheaply copyable value with
//   void update(const common::document::DocumentUpdate& update, Timestamp ts)
// that applies one document change (and throws on failure).
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error/panic.h"
#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/reads.h"
#include "database/write_log.h"
#include "sync_types/timestamp.h"

namespace quorva::database {

// One document change with its full old and new documents.
struct DocumentUpdate {
  value::ResolvedDocumentId id;
  std::optional<common::document::ResolvedDocument> old_document;
  std::optional<common::document::ResolvedDocument> new_document;
};

using PackedUpdates = std::shared_ptr<const std::vector<PackedDocumentUpdate>>;

// What `push_back` returns and `pop_first` requires: the commit's timestamp.
struct PendingWriteHandle {
  Timestamp ts;
};

template <typename Snapshot>
class PendingWrites {
 public:
  struct Pending {
    PackedUpdates updates;
    WriteSource source;
    Snapshot snapshot;
  };

  // `ts` must be above every pending timestamp ("{} >= {}" stops the process otherwise).
  PendingWriteHandle push_back(Timestamp ts, PackedUpdates updates, WriteSource source,
                               Snapshot snapshot) {
    if (!pending_.empty()) {
      const Timestamp newest = pending_.rbegin()->first;
      QUORVA_CHECK(newest < ts, fmt::format("{} >= {}", newest.display(), ts.display()));
    }
    pending_.emplace(ts, Pending{std::move(updates), std::move(source), std::move(snapshot)});
    return PendingWriteHandle{ts};
  }

  // The oldest pending commit, which must be the handle's.
  Pending pop_first(PendingWriteHandle handle) {
    QUORVA_CHECK(!pending_.empty(), fmt::format("commit at {} not pending", handle.ts.display()));
    auto first = pending_.begin();
    QUORVA_CHECK(first->first == handle.ts,
                 fmt::format("pending write handle ts {} does not match first pending write {}",
                             handle.ts.display(), first->first.display()));
    Pending out = std::move(first->second);
    pending_.erase(first);
    return out;
  }

  std::optional<Timestamp> min_ts() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first;
  }

  std::optional<Snapshot> latest_snapshot() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.rbegin()->second.snapshot;
  }

  // The first pending write, oldest commit first and in update order, that overlaps the reads
  // (the new document tested before the old one).
  std::optional<ConflictingReadWithWriteSource> is_stale(const ReadSet& reads) const {
    auto span = common::tracing::Span::enter_with_local_parent(
        "database::reads::ReadSet::writes_overlap_docs");
    for (const auto& [ts, pending] : pending_) {
      for (const PackedDocumentUpdate& update : *pending.updates) {
        std::optional<ConflictingRead> conflict;
        if (update.new_document) conflict = reads.overlaps_document(*update.new_document);
        if (!conflict && update.old_document) {
          conflict = reads.overlaps_document(*update.old_document);
        }
        if (conflict)
          return ConflictingReadWithWriteSource{std::move(*conflict), ts, pending.source};
      }
    }
    return std::nullopt;
  }

  // Rebuilds every pending snapshot on `base`, in commit order.
  void recompute_pending_snapshots(Snapshot base) {
    for (auto& [ts, pending] : pending_) {
      for (const PackedDocumentUpdate& update : *pending.updates) {
        DocumentUpdate full{update.id, std::nullopt, std::nullopt};
        if (update.old_document) full.old_document = update.old_document->unpack();
        if (update.new_document) full.new_document = update.new_document->unpack();
        try {
          base.update(full, ts);
        } catch (const std::exception& e) {
          QUORVA_PANIC(std::string("Failed to update snapshot: ") + e.what());
        }
      }
      pending.snapshot = base;
    }
  }

  size_t len() const { return pending_.size(); }

 private:
  std::map<Timestamp, Pending> pending_;
};

}  // namespace quorva::database
