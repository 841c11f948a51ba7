// Text queries through transactions against the raw engine over the same final documents.
//
// The paragraphs of the corpus are committed through a database on SQLite into a table with a
// text index. The index is backfilled after 90% of them: those go into one disk segment (built
// as the index workers build one) and the index is enabled; the remaining 10%, and replacements
// of 1% of the disk documents by other paragraphs, are committed afterwards and live in the memory
// index (the replaced disk versions as its tombstones). 1,000 queries of 1 to 3 words, each word
// drawn by document frequency (a random word of a random final document), run as
// `TransactionIndex::search` in a transaction of their own (exact words: search version 1). The
// peer is the engine over one segment of the final documents: a boolean query of `Should` term
// queries with top-docs of 1,024, as many results as the text index layer returns.
//
// Ours does more per query: three phases (matching terms, whole-index statistics, posting
// lists), the memory index's share of each, and every hit of the segment scored (no block-max
// pruning), while the engine prunes with block-max WAND.
//
//   text_query_compare <paragraphs file> [queries] [documents]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/search_index/text_index.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/patch.h"
#include "lumivar/collector/top_docs.h"
#include "lumivar/core/index.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/query/boolean_query.h"
#include "lumivar/query/term_query.h"
#include "lumivar/reader/index_reader.h"
#include "runtime/testing.h"
#include "search/schema.h"
#include "search/testing/local_text_segment_searcher.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"
#include "text_search/quorva_en.h"
#include "text_search/text_index.h"

namespace {

using namespace quorva;  // NOLINT
namespace cbm = common::bootstrap_model;
namespace si = common::search_index;
namespace lv = lumivar;
using common::document::ResolvedDocument;
using database::Database;
using database::Transaction;
using sync_types::Timestamp;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 500;
const value::TableNamespace kGlobal = value::TableNamespace::global();

si::TextIndexSpec spec() { return si::TextIndexSpec{value::FieldPath::from_str("body"), {}}; }

value::QuorvaObject message(const std::string& body) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("body"), value::QuorvaValue::string(body));
  return value::QuorvaObject::try_from(std::move(m));
}

// Inserts a document with `body`; the document as it will be once committed.
runtime::Future<ResolvedDocument> insert(Transaction& tx, const std::string& body) {
  const value::TabletIdAndTableNumber tablet =
      tx.table_mapping().namespace_view(kGlobal).id(value::TableName::from_str("messages"));
  value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
  common::document::CreationTime creation_time = tx.take_next_creation_time();
  co_await tx.insert_pending_document(common::document::PendingDocument::make(
      id, creation_time, value::PendingValue(value::QuorvaValue(message(body)))));
  co_return ResolvedDocument::make(id, creation_time, message(body));
}

// A fresh engine index of one segment in `dir`, as the index workers build one.
void build_segment(const std::string& dir, const search::LumivarSearchIndexSchema& schema,
                   const std::vector<std::pair<ResolvedDocument, Timestamp>>& docs) {
  std::filesystem::create_directories(dir);
  lv::SingleSegmentIndexWriter writer(text_search::create_text_index_in_dir(dir, schema.schema()),
                                      500'000'000);
  for (const auto& [d, ts] : docs) writer.add_document(schema.index_into_lumivar_document(d, ts));
  writer.finalize();
}

class Bench {
 public:
  Bench(std::string root, std::vector<std::string> paragraphs)
      : root_(std::move(root)), paragraphs_(std::move(paragraphs)) {}

  void setup() {
    std::filesystem::create_directories(root_ + "/segments");
    store_ = rt_->block_on(sqlite::SqlitePersistence::open(root_ + "/db.sqlite3", rt_));
    database::DatabaseOptions options;
    options.searcher =
        std::make_shared<search::testing::LocalTextSegmentSearcher>(root_ + "/segments");
    db_.emplace(rt_->block_on(Database::load(store_, rt_, std::move(options))));
    db_->set_search_storage(storage::LocalDirStorage::for_use_case(
        rt_, root_ + "/storage", storage::StorageUseCase::SearchIndexes));
    db_->start_search_and_vector_bootstrap();
    while (db_->latest_snapshot().text_indexes.is_bootstrapping()) {
      rt_->block_on(rt_->wait(std::chrono::milliseconds(100)));
    }

    // The table and its text index, backfilling.
    {
      Transaction tx = begin();
      rt_->block_on(database::bootstrap_model::TableModel(tx).insert_table_metadata(
          kGlobal, value::TableName::from_str("messages")));
      commit(std::move(tx));
    }
    {
      Transaction tx = begin();
      si::TextIndexState backfilling{
          si::TextIndexState::Backfilling{si::TextBackfillState{{}, std::nullopt, false}}};
      cbm::DeveloperIndexMetadata index{
          common::types::IndexName::create(value::TableName::from_str("messages"), "search"),
          cbm::IndexConfig{cbm::IndexConfig::Text{spec(), std::move(backfilling)}}};
      index_id_ = rt_->block_on(database::bootstrap_model::IndexModel(tx).add_application_index(
          kGlobal, std::move(index)));
      commit(std::move(tx));
    }

    std::mt19937_64 rng(28);
    const size_t on_disk = paragraphs_.size() * 9 / 10;
    std::vector<std::pair<ResolvedDocument, Timestamp>> docs;
    for (size_t start = 0; start < on_disk; start += kBatch) {
      Transaction tx = begin();
      std::vector<ResolvedDocument> batch;
      for (size_t i = start; i < std::min(on_disk, start + kBatch); ++i) {
        batch.push_back(rt_->block_on(insert(tx, paragraphs_[i])));
      }
      const Timestamp ts = commit(std::move(tx));
      for (auto& d : batch) docs.emplace_back(std::move(d), ts);
    }

    // The backfill: one segment of everything committed so far, then enabled.
    const Timestamp snapshot_ts = db_->now_ts_for_reads().ts();
    const auto schema = search::LumivarSearchIndexSchema::make(spec());
    build_segment(root_ + "/segments/disk", schema, docs);
    using common::types::ObjectKey;
    const si::TextIndexSnapshot snapshot{
        si::TextIndexSnapshotData::multi_segment({si::FragmentedTextSegment{
            ObjectKey::try_from("disk"), ObjectKey::try_from("disk-ids"),
            ObjectKey::try_from("disk-deleted-terms"), ObjectKey::try_from("disk-alive"),
            docs.size(), 0, 0, "disk"}}),
        snapshot_ts, si::TextSnapshotVersion::V2UseStringIds};
    write_state(si::TextIndexState{si::TextIndexState::Backfilled{snapshot, false}});
    write_state(si::TextIndexState{si::TextIndexState::SnapshottedAt{snapshot}});

    // Later commits into the memory index: the last 10% and replacements of 1% of the disk ones.
    std::map<value::ResolvedDocumentId, ResolvedDocument> final_docs;
    for (const auto& [d, ts] : docs) final_docs.emplace(d.id(), d);
    for (size_t start = on_disk; start < paragraphs_.size(); start += kBatch) {
      Transaction tx = begin();
      for (size_t i = start; i < std::min(paragraphs_.size(), start + kBatch); ++i) {
        ResolvedDocument d = rt_->block_on(insert(tx, paragraphs_[i]));
        final_docs.emplace(d.id(), std::move(d));
      }
      commit(std::move(tx));
    }
    {
      Transaction tx = begin();
      for (size_t n = 0; n < on_disk / 100; ++n) {
        const ResolvedDocument& old = docs[rng() % docs.size()].first;
        const std::string& body = paragraphs_[rng() % paragraphs_.size()];
        rt_->block_on(tx.replace_inner(old.id(), message(body)));
        final_docs.insert_or_assign(
            old.id(), ResolvedDocument::make(old.id(), old.creation_time(), message(body)));
        ++replaced_;
      }
      commit(std::move(tx));
    }
    memory_docs_ = paragraphs_.size() - on_disk;
    disk_docs_ = on_disk;

    // The peer's segment of the final documents, and the queries drawn from them.
    std::vector<std::pair<ResolvedDocument, Timestamp>> peer_docs;
    std::vector<std::vector<std::string>> words_by_doc;
    for (const auto& [id, d] : final_docs) {
      peer_docs.emplace_back(d, Timestamp::from_u64(1));
      const common::document_index_keys::SearchValueTokens tokens =
          text_search::tokenize(std::string(d.value().get("body")->as_string()->as_str()));
      std::vector<std::string> words;
      for (const auto& t : tokens.tokens()) words.emplace_back(t.view());
      if (!words.empty()) words_by_doc.push_back(std::move(words));
    }
    build_segment(root_ + "/peer", schema, peer_docs);
    peer_index_.emplace(lv::Index::open_in_dir(root_ + "/peer"));
    peer_searcher_.emplace(peer_index_->reader().searcher());
    body_field_ = schema.search_field();
    words_by_doc_ = std::move(words_by_doc);
  }

  std::vector<std::vector<std::string>> queries(size_t n) {
    std::mt19937_64 rng(1000);
    std::vector<std::vector<std::string>> out(n);
    for (auto& q : out) {
      for (int w = 1 + static_cast<int>(rng() % 3); w > 0; --w) {
        const auto& words = words_by_doc_[rng() % words_by_doc_.size()];
        q.push_back(words[rng() % words.size()]);
      }
    }
    return out;
  }

  // Queries per second through transactions, and the candidates found.
  std::pair<double, uint64_t> ours(const std::vector<std::vector<std::string>>& queries) {
    const auto name =
        common::types::TabletIndexName::create(db_->latest_snapshot()
                                                   .table_mapping()
                                                   .namespace_view(kGlobal)
                                                   .id(value::TableName::from_str("messages"))
                                                   .tablet_id,
                                               "search");
    uint64_t found = 0;
    double secs = 0;
    for (const auto& q : queries) {
      std::string text;
      for (const auto& w : q) text += w + " ";
      common::query::InternalSearch search{{{common::query::InternalSearchFilterExpression::Search{
                                               value::FieldPath::from_str("body"), text}}},
                                           value::TableName::from_str("messages"),
                                           name};
      Transaction tx = begin();
      const auto start = Clock::now();
      found += rt_->block_on(tx.index().search(tx.reads(), std::move(search), name,
                                               database::SearchVersion::V1))
                   .size();
      secs += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return {static_cast<double>(queries.size()) / secs, found};
  }

  std::pair<double, uint64_t> peer(const std::vector<std::vector<std::string>>& queries) {
    uint64_t found = 0;
    const auto start = Clock::now();
    for (const auto& q : queries) {
      std::vector<std::pair<lv::Occur, lv::QueryPtr>> clauses;
      for (const std::string& w : q) {
        clauses.emplace_back(lv::Occur::kShould, std::make_unique<lv::TermQuery>(
                                                     lv::Term::from_field_text(body_field_, w),
                                                     lv::IndexRecordOption::kWithFreqs));
      }
      lv::BooleanQuery query(std::move(clauses));
      const lv::WeightPtr weight =
          query.weight(lv::EnableScoring::enabled_from_searcher(*peer_searcher_));
      found += lv::TopDocs::with_limit(1024)
                   .collect_segment(*weight, 0, peer_searcher_->segment_reader(0))
                   .size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(queries.size()) / secs, found};
  }

  void report(size_t n) const {
    std::printf("%zu documents: %zu on disk (%zu of them replaced since), %zu in memory\n", n,
                disk_docs_, replaced_, memory_docs_);
  }

  void shutdown() {
    if (db_.has_value()) rt_->block_on(db_->shutdown());
    db_.reset();
    store_.reset();
    rt_->run_until_idle();
  }

 private:
  Transaction begin() { return rt_->block_on(db_->begin_system()); }
  Timestamp commit(Transaction tx) {
    return rt_->block_on(db_->commit_with_write_source(std::move(tx), "bench"));
  }
  void write_state(si::TextIndexState state) {
    Transaction tx = begin();
    cbm::IndexConfig config{cbm::IndexConfig::Text{spec(), std::move(state)}};
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(config.to_value()));
    (void)rt_->block_on(database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
                            .patch(*index_id_, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }

  std::string root_;
  std::vector<std::string> paragraphs_;
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(3);
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  std::optional<Database> db_;
  std::optional<value::ResolvedDocumentId> index_id_;
  std::optional<lv::Index> peer_index_;
  std::optional<lv::Searcher> peer_searcher_;
  lv::Field body_field_;
  std::vector<std::vector<std::string>> words_by_doc_;
  size_t disk_docs_ = 0;
  size_t memory_docs_ = 0;
  size_t replaced_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <paragraphs file> [queries] [documents]\n", argv[0]);
    return 2;
  }
  const size_t n_queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const size_t n_docs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20000;
  std::vector<std::string> paragraphs;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && paragraphs.size() < n_docs) paragraphs.push_back(std::move(line));
    }
  }
  if (paragraphs.empty()) {
    std::fprintf(stderr, "no paragraphs in %s\n", argv[1]);
    return 1;
  }
  char tmpl[] = "/tmp/quorva-text-query-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  int rc = 0;
  {
    Bench bench(root, paragraphs);
    bench.setup();
    bench.report(paragraphs.size());
    const auto queries = bench.queries(n_queries);
    bench.ours(
        std::vector(queries.begin(), queries.begin() + std::min<size_t>(50, queries.size())));
    bench.peer(queries);  // warm both
    const auto [ours, ours_found] = bench.ours(queries);
    const auto [peer, peer_found] = bench.peer(queries);
    std::printf("hits per query: %.1f (ours), %.1f (engine)\n",
                static_cast<double>(ours_found) / static_cast<double>(n_queries),
                static_cast<double>(peer_found) / static_cast<double>(n_queries));
    if (ours_found != peer_found) {
      std::fprintf(stderr, "the two found different numbers of hits\n");
      rc = 1;
    }
    std::printf("text query: ours %.1f, peer %.1f, ratio %.3f (queries/s, higher is better)\n",
                ours, peer, ours / peer);
    bench.shutdown();
  }
  std::filesystem::remove_all(root);
  return rc;
}
