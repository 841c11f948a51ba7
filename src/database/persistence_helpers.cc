#include "database/persistence_helpers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/error/panic.h"
#include "database/table_dependency.h"
#include "value/document_id.h"

namespace quorva::database {

namespace cp = common::persistence;

namespace {

// The committer's dependency class of a revision. It depends only on the tablet and the new
// document, so a revision without a document (a deletion) is given a stand-in id of the same
// tablet: the table number plays no part.
uint64_t dependency_class(const BootstrapTableIds& bootstrap, const RevisionPair& pair) {
  const common::document::ResolvedDocument* document =
      pair.document() ? &*pair.document() : nullptr;
  value::ResolvedDocumentId id =
      document != nullptr
          ? document->id()
          : value::ResolvedDocumentId{pair.id.table(),
                                      value::DeveloperDocumentId(value::TableNumber::try_from(1),
                                                                 pair.id.internal_id())};
  return table_dependency_sort_key(bootstrap, id, document).first;
}

}  // namespace

TransactionRevisions TransactionRevisions::make(const BootstrapTableIds& bootstrap, Timestamp ts,
                                                std::vector<RevisionPair> revision_pairs) {
  QUORVA_CHECK(std::all_of(revision_pairs.begin(), revision_pairs.end(),
                           [&](const RevisionPair& p) { return p.ts() == ts; }),
               "assertion failed: revision_pairs.iter().all(|p| p.ts() == ts)");
  // Within one tablet every id has the same table number, so ordering by (tablet, internal id)
  // is the committer's ordering by resolved id.
  std::vector<std::pair<uint64_t, size_t>> keys;
  keys.reserve(revision_pairs.size());
  for (size_t i = 0; i < revision_pairs.size(); ++i) {
    keys.emplace_back(dependency_class(bootstrap, revision_pairs[i]), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return revision_pairs[a.second].id < revision_pairs[b.second].id;
  });
  std::vector<RevisionPair> sorted;
  sorted.reserve(revision_pairs.size());
  for (const auto& [cls, i] : keys) sorted.push_back(std::move(revision_pairs[i]));
  return TransactionRevisions(ts, std::move(sorted));
}

namespace {

class TransactionStream final : public cp::Stream<TransactionRevisions> {
 public:
  TransactionStream(cp::RepeatablePersistence reader, BootstrapTableIds bootstrap,
                    cp::TimestampRange range, common::interval::Order order)
      : reader_(std::move(reader)), bootstrap_(bootstrap), range_(range), order_(order) {}

  runtime::Future<std::optional<TransactionRevisions>> next() override {
    if (done_) co_return std::nullopt;
    if (!revisions_) revisions_ = reader_.load_revision_pairs(std::nullopt, range_, order_);
    std::vector<RevisionPair> group;
    Timestamp ts = Timestamp::min();
    if (carried_) {
      ts = carried_->ts();
      group.push_back(std::move(*carried_));
      carried_.reset();
    }
    for (;;) {
      std::optional<RevisionPair> pair;
      try {
        pair = co_await revisions_->next();
      } catch (...) {
        // The commit being assembled is incomplete: drop it and end with the error.
        done_ = true;
        revisions_.reset();
        throw;
      }
      if (!pair) {
        done_ = true;
        revisions_.reset();
        if (group.empty()) co_return std::nullopt;
        break;
      }
      if (group.empty()) {
        ts = pair->ts();
        group.push_back(std::move(*pair));
        continue;
      }
      if (pair->ts() == ts) {
        group.push_back(std::move(*pair));
        continue;
      }
      carried_ = std::move(pair);
      break;
    }
    co_return TransactionRevisions::make(bootstrap_, ts, std::move(group));
  }

 private:
  cp::RepeatablePersistence reader_;
  BootstrapTableIds bootstrap_;
  cp::TimestampRange range_;
  common::interval::Order order_;
  cp::BoxStream<RevisionPair> revisions_;
  // The first revision of the next commit, read while closing the previous one.
  std::optional<RevisionPair> carried_;
  bool done_ = false;
};

}  // namespace

cp::BoxStream<TransactionRevisions> stream_transactions(cp::RepeatablePersistence reader,
                                                        BootstrapTableIds bootstrap,
                                                        cp::TimestampRange range,
                                                        common::interval::Order order) {
  return std::make_unique<TransactionStream>(std::move(reader), bootstrap, range, order);
}

}  // namespace quorva::database
