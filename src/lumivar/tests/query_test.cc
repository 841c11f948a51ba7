// Doc set combinators over plain fixtures, the BM25 weight's figures and explanations, and the
// errors and texts of term, boolean and boost queries over a small segment.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "base/error/error.h"
#include "lumivar/collector/top_docs.h"
#include "lumivar/common/vint.h"
#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/query/boolean_query.h"
#include "lumivar/query/intersection.h"
#include "lumivar/query/term_query.h"
#include "lumivar/query/union.h"
#include "lumivar/reader/index_reader.h"

namespace quorva::lumivar {
namespace {
namespace query_test {

// A scorer over listed (doc, score) pairs, counting how often it is moved.
class ListScorer final : public Scorer {
 public:
  explicit ListScorer(std::vector<std::pair<uint32_t, float>> docs, int* moves = nullptr)
      : docs_(std::move(docs)), moves_(moves) {}
  static ScorerPtr of(std::vector<uint32_t> ids, float score = 1.0f) {
    std::vector<std::pair<uint32_t, float>> v;
    for (uint32_t d : ids) v.emplace_back(d, score);
    return std::make_unique<ListScorer>(std::move(v));
  }
  uint32_t advance() override {
    if (moves_) ++*moves_;
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  uint32_t seek(uint32_t target) override {
    if (moves_ && doc() < target) ++*moves_;
    while (i_ < docs_.size() && docs_[i_].first < target) ++i_;
    return doc();
  }
  uint32_t doc() const override { return i_ < docs_.size() ? docs_[i_].first : kDocEnd; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  float score() override { return docs_[i_].second; }

 private:
  std::vector<std::pair<uint32_t, float>> docs_;
  size_t i_ = 0;
  int* moves_;
};

std::vector<std::pair<uint32_t, float>> drain(Scorer& s) {
  std::vector<std::pair<uint32_t, float>> out;
  for (uint32_t d = s.doc(); d != kDocEnd; d = s.advance()) out.emplace_back(d, s.score());
  return out;
}

TEST(Combinators, UnionReturnsEachDocumentOnceWithItsSummedScoreAcrossWindows) {
  // Children spanning several 4096-document windows, overlapping on some documents.
  std::vector<uint32_t> a, b;
  for (uint32_t d = 0; d < 20000; d += 3) a.push_back(d);
  for (uint32_t d = 0; d < 20000; d += 5) b.push_back(d);
  std::map<uint32_t, float> expected;
  for (uint32_t d : a) expected[d] += 1.0f;
  for (uint32_t d : b) expected[d] += 2.0f;
  {
    std::vector<ScorerPtr> c;
    c.push_back(ListScorer::of(a, 1.0f));
    c.push_back(ListScorer::of(b, 2.0f));
    auto u = Union<ScorerPtr, SumWithCoordsCombiner>::build(std::move(c));
    EXPECT_EQ(u->size_hint(), a.size());
    const auto got = drain(*u);
    ASSERT_EQ(got.size(), expected.size());
    auto it = expected.begin();
    for (const auto& [d, s] : got) {
      EXPECT_EQ(d, it->first);
      EXPECT_EQ(s, it->second);
      ++it;
    }
  }
  {
    std::vector<ScorerPtr> c;
    c.push_back(ListScorer::of(a, 1.0f));
    c.push_back(ListScorer::of(b, 2.0f));
    auto u = Union<ScorerPtr, DoNothingCombiner>::build(std::move(c));
    for (const auto& [d, s] : drain(*u)) ASSERT_EQ(s, 1.0f) << d;
  }
  {
    std::vector<ScorerPtr> c;
    c.push_back(ListScorer::of(a));
    c.push_back(ListScorer::of(b));
    EXPECT_EQ((Union<ScorerPtr, DoNothingCombiner>::build(std::move(c))->count_including_deleted()),
              expected.size());
  }
}

TEST(Combinators, UnionSeeksNearAndFarAndStartsAtTheEndWhenAllChildrenAre) {
  struct Case {
    uint32_t target, expected;
  };
  // Within the first window, exactly on a document, beyond the window, past every document.
  for (const Case c :
       {Case{7, 9}, Case{10, 10}, Case{5000, 5001}, Case{9000, 9000}, Case{9001, kDocEnd}}) {
    std::vector<ScorerPtr> ch;
    ch.push_back(ListScorer::of({1, 9, 5001}));
    ch.push_back(ListScorer::of({3, 10, 9000}));
    auto u = Union<ScorerPtr, SumWithCoordsCombiner>::build(std::move(ch));
    EXPECT_EQ(u->seek(c.target), c.expected) << c.target;
    EXPECT_EQ(u->doc(), c.expected);
  }
  std::vector<ScorerPtr> ch;
  ch.push_back(ListScorer::of({}));
  ch.push_back(std::make_unique<EmptyScorer>());
  auto u = Union<ScorerPtr, SumWithCoordsCombiner>::build(std::move(ch));
  EXPECT_EQ(u->doc(), kDocEnd);
  EXPECT_EQ(u->size_hint(), 0u);
}

TEST(Combinators, IntersectionExclusionAndRequiredOptional) {
  {
    std::vector<ScorerPtr> v;
    v.push_back(ListScorer::of({1, 4, 7, 9, 12}, 1.0f));
    v.push_back(ListScorer::of({4, 9, 12, 30}, 2.0f));
    v.push_back(ListScorer::of({0, 4, 5, 12}, 4.0f));
    ScorerPtr s = intersect_scorers(std::move(v));
    EXPECT_EQ(drain(*s), (std::vector<std::pair<uint32_t, float>>{{4, 7.0f}, {12, 7.0f}}));
  }
  {
    std::vector<ScorerPtr> v;
    v.push_back(ListScorer::of({1, 3}));
    v.push_back(ListScorer::of({2, 4}));
    EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(std::move(v)).get()), nullptr);
    EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers({}).get()), nullptr);
  }
  {
    // The excluded prefix is skipped at construction; seek lands past excluded documents.
    Exclude e(ListScorer::of({1, 2, 3, 5, 8}), ListScorer::of({1, 2, 5, 6}));
    EXPECT_EQ(e.doc(), 3u);
    EXPECT_EQ(e.seek(4), 8u);
    EXPECT_EQ(e.advance(), kDocEnd);
    Exclude none(ListScorer::of({1, 2}), std::make_unique<EmptyScorer>());
    EXPECT_EQ(none.count_including_deleted(), 2u);
  }
  {
    int moves = 0;
    RequiredOptionalScorer<SumWithCoordsCombiner> r(
        ListScorer::of({2, 5, 9}, 1.0f),
        std::make_unique<ListScorer>(std::vector<std::pair<uint32_t, float>>{{5, 0.5f}, {9, 0.25f}},
                                     &moves));
    EXPECT_EQ(r.score(), 1.0f);
    EXPECT_EQ(r.advance(), 5u);
    EXPECT_EQ(r.score(), 1.5f);
    const int after = moves;
    EXPECT_EQ(r.score(), 1.5f);
    EXPECT_EQ(moves, after);  // a second score() on one document moves nothing
    r.advance();
    EXPECT_EQ(r.score(), 1.25f);
  }
}

TEST(Combinators, BitSetDocSetAndFillBuffer) {
  struct Case {
    std::vector<uint32_t> bits;
    uint32_t max;
  };
  for (const Case& c : {Case{{}, 100}, Case{{0, 64}, 100}, Case{{5, 63, 64, 190, 191}, 192}}) {
    BitSet b(c.max);
    for (uint32_t x : c.bits) b.insert(x);
    std::vector<uint8_t> bytes;
    b.serialize(bytes);
    BitSetDocSet s(ReadOnlyBitSet::open(OwnedBytes(std::move(bytes))));
    std::vector<uint32_t> got;
    for (uint32_t d = s.doc(); d != kDocEnd; d = s.advance()) got.push_back(d);
    EXPECT_EQ(got, c.bits);
  }
  ScorerPtr s = ListScorer::of({3, 6, 9});
  std::vector<uint32_t> buf(2);
  EXPECT_EQ(s->fill_buffer(buf), 2u);
  EXPECT_EQ(s->doc(), 9u);
  buf.assign(5, 0);
  EXPECT_EQ(s->fill_buffer(buf), 1u);
  EXPECT_EQ(s->doc(), kDocEnd);
}

TEST(Combinators, DamagedPostingsWithIdsAtTheEndMarkerAreRefused) {
  // One document whose id is the end marker itself, and one past it: either would end or wrap
  // the cursors built on the postings.
  for (const uint64_t id : {uint64_t{kDocEnd}, uint64_t{0xFFFFFFF0}}) {
    std::vector<uint8_t> bytes;
    vint_serialize_into_vec(id, bytes);
    try {
      BlockSegmentPostings::open(1, OwnedBytes(bytes), IndexRecordOption::kBasic,
                                 IndexRecordOption::kBasic);
      ADD_FAILURE() << id;
    } catch (const errors::Error& e) {
      EXPECT_NE(e.display().find("a postings block holds a document id past the last one"),
                std::string::npos)
          << e.display();
    }
  }
}

TEST(Bm25, FiguresAndExplanation) {
  // n = N and n = 0.
  EXPECT_FLOAT_EQ(idf(10, 10), std::log(1.0f + 0.5f / 10.5f));
  EXPECT_FLOAT_EQ(idf(0, 10), std::log(1.0f + 10.5f / 0.5f));
  const Bm25Weight w = Bm25Weight::for_one_term(3, 100, 7.5f);
  const Bm25Weight b = w.boost_by(2.0f);
  for (uint32_t id : {0u, 1u, 17u, 40u, 41u, 200u, 255u}) {
    for (uint32_t tf : {1u, 2u, 50u, 100000u}) {
      const uint8_t i = static_cast<uint8_t>(id);
      EXPECT_EQ(b.score(i, tf), 2.0f * w.score(i, tf));
      EXPECT_LE(w.score(i, tf), w.upper_bound_score());
    }
  }
  EXPECT_EQ(b.upper_bound_score(), 2.0f * w.upper_bound_score());
  const Explanation e = b.explain(41, 3);
  EXPECT_EQ(e.label, "TermQuery, product of...");
  EXPECT_EQ(e.value, b.score(41, 3));
  ASSERT_EQ(e.details.size(), 3u);
  EXPECT_EQ(e.details[1].label, "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  EXPECT_EQ(e.details[1].value, idf(3, 100));  // unchanged by the boost
  ASSERT_EQ(e.details[2].details.size(), 5u);
  EXPECT_EQ(e.details[2].details[3].label, "dl, length of field");
  EXPECT_EQ(e.details[2].details[3].value, 42.0f);
}

// A small segment: field 0 "body" (frequencies), field 1 "stored" (stored only, not indexed).
class QueryTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaBuilder b;
    TextOptions body;
    body.set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs));
    b.add_field(FieldEntry::new_text("body", body));
    TextOptions stored;
    stored.stored = true;
    b.add_field(FieldEntry::new_text("stored", stored));
    schema_ = b.build();
    Index index = Index::create(RamDirectory().box_clone(), schema_, IndexSettings{});
    SingleSegmentIndexWriter w(index, 10'000'000);
    for (const char* text : {"quorva app", "app app", "quorva", "other words here", "app"}) {
      Document d;
      d.add_text(Field{0}, text);
      w.add_document(d);
    }
    index_.emplace(w.finalize());
    searcher_.emplace(index_->reader().searcher());
    reader_ = &searcher_->segment_reader(0);
  }
  QueryPtr term(const char* t) {
    return std::make_unique<TermQuery>(Term::from_field_text(Field{0}, t),
                                       IndexRecordOption::kWithFreqs);
  }
  EnableScoring scoring() const { return EnableScoring::enabled_from_searcher(*searcher_); }

  Schema schema_;
  std::optional<Index> index_;
  std::optional<Searcher> searcher_;
  const SegmentReader* reader_ = nullptr;
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "no error";
}

TEST_F(QueryTexts, ErrorsAndDebugForms) {
  const TermQuery not_indexed(Term::from_field_text(Field{1}, "x"), IndexRecordOption::kBasic);
  EXPECT_EQ(error_text([&] { not_indexed.weight(scoring()); }),
            "Schema error: 'Field \"stored\" is not indexed.'");
  const WeightPtr w = term("quorva")->weight(scoring());
  EXPECT_EQ(error_text([&] { w->explain(*reader_, 1); }),
            "An invalid argument was passed: 'Document #(1) does not match'");
  const Explanation e = w->explain(*reader_, 2);
  ASSERT_EQ(e.notes.size(), 1u);
  EXPECT_EQ(e.notes[0], "Term=Term(type=Str, field=0, \"quorva\")");
  const BoostQuery boost(term("app"), 2.0f);
  EXPECT_EQ(boost.debug_string(),
            "Boost(query=TermQuery(Term(type=Str, field=0, \"app\")), boost=2)");
  const Explanation be = boost.weight(scoring())->explain(*reader_, 1);
  EXPECT_EQ(be.label, "Boost x2 of ...");
  ASSERT_EQ(be.details.size(), 1u);
  EXPECT_EQ(be.value, 2.0f * be.details[0].value);
  std::vector<std::pair<Occur, QueryPtr>> clauses;
  clauses.emplace_back(Occur::kMust, term("quorva"));
  clauses.emplace_back(Occur::kShould, term("app"));
  clauses.emplace_back(Occur::kShould, term("absent"));
  const BooleanQuery bq(std::move(clauses));
  EXPECT_EQ(bq.debug_string(),
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(type=Str, field=0, \"quorva\"))), "
            "(Should, "
            "TermQuery(Term(type=Str, field=0, \"app\"))), (Should, TermQuery(Term(type=Str, "
            "field=0, \"absent\")))] }");
  // The explanation of doc 2 ("quorva") leaves out the clauses that do not match it.
  const Explanation x = bq.weight(scoring())->explain(*reader_, 2);
  EXPECT_EQ(x.label, "BooleanClause. Sum of ...");
  EXPECT_EQ(x.details.size(), 1u);
}

TEST_F(QueryTexts, BooleanEdgeShapesAndDisabledScoring) {
  auto docs = [&](const Query& q, const EnableScoring& s) {
    std::vector<std::pair<uint32_t, float>> out;
    q.weight(s)->for_each(*reader_, [&](uint32_t d, float sc) { out.emplace_back(d, sc); });
    return out;
  };
  std::vector<std::pair<Occur, QueryPtr>> only_not;
  only_not.emplace_back(Occur::kMustNot, term("app"));
  only_not.emplace_back(Occur::kMustNot, term("quorva"));
  EXPECT_TRUE(docs(BooleanQuery(std::move(only_not)), scoring()).empty());
  EXPECT_TRUE(docs(BooleanQuery({}), scoring()).empty());
  // One clause scores exactly like the clause itself.
  std::vector<std::pair<Occur, QueryPtr>> one;
  one.emplace_back(Occur::kShould, term("app"));
  EXPECT_EQ(docs(BooleanQuery(std::move(one)), scoring()), docs(*term("app"), scoring()));
  // Scoring off: Must with Should matches the Must documents, each scoring 1.
  std::vector<std::pair<Occur, QueryPtr>> ms;
  ms.emplace_back(Occur::kMust, term("app"));
  ms.emplace_back(Occur::kShould, term("quorva"));
  const BooleanQuery q(std::move(ms));
  const auto off = docs(q, EnableScoring::disabled(schema_));
  EXPECT_EQ(off, (std::vector<std::pair<uint32_t, float>>{{0, 1.0f}, {1, 1.0f}, {4, 1.0f}}));
  // A term weight without scoring is 2.2 with the average length 1.
  const TermWeight tw =
      TermQuery(Term::from_field_text(Field{0}, "app"), IndexRecordOption::kWithFreqs)
          .specialized_weight(EnableScoring::disabled(schema_));
  EXPECT_FLOAT_EQ(tw.bm25().weight(), 2.2f);
  EXPECT_EQ(tw.explain(*reader_, 1).details[1].label, "<no score>");
  // Several terms: one summed idf, labelled "idf", without details.
  const Bm25Weight two = Bm25Weight::for_terms(
      *searcher_,
      {Term::from_field_text(Field{0}, "app"), Term::from_field_text(Field{0}, "quorva")});
  const Explanation idf_sum = two.explain(1, 1).details[1];
  EXPECT_EQ(idf_sum.label, "idf");
  EXPECT_TRUE(idf_sum.details.empty());
  EXPECT_FLOAT_EQ(idf_sum.value, idf(3, 5) + idf(2, 5));
}

TEST_F(QueryTexts, TopDocsTiesKeepTheLowerDocIdAndDeletedDocumentsStayOut) {
  // Boosts of 0 make every matching document score 0: all tie.
  std::vector<std::pair<Occur, QueryPtr>> c;
  c.emplace_back(Occur::kShould, std::make_unique<BoostQuery>(term("quorva"), 0.0f));
  c.emplace_back(Occur::kShould, std::make_unique<BoostQuery>(term("app"), 0.0f));
  const WeightPtr zero = BooleanQuery(std::move(c)).weight(scoring());
  const auto top1 = TopDocs::with_limit(1).collect_segment(*zero, 3, *reader_);
  ASSERT_EQ(top1.size(), 1u);
  EXPECT_EQ(top1[0].second, (DocAddress{3, 0}));
  const auto all = TopDocs::with_limit(10).collect_segment(*zero, 0, *reader_);
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i].second.doc_id, std::vector<uint32_t>({0, 1, 2, 4})[i]);
  // Deleting the best "app" document (doc 1: "app app") leaves the others in order.
  const SegmentReader deleted = SegmentReader::open_with_custom_alive_set(
      index_->searchable_segments()[0], AliveBitSet::for_test_from_deleted_docs({1}, 5));
  const WeightPtr app = term("app")->weight(scoring());
  std::vector<uint32_t> ids;
  for (const auto& [s, a] : TopDocs::with_limit(10).collect_segment(*app, 0, deleted))
    ids.push_back(a.doc_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 0}));
  EXPECT_EQ(app->count(deleted), 2u);
  // Over the searcher: counts without scoring, explanations with its statistics.
  EXPECT_EQ(term("app")->count(*searcher_), 3u);
  EXPECT_EQ(term("app")->explain(*searcher_, DocAddress{0, 1}).value,
            app->explain(*reader_, 1).value);
  EXPECT_EQ(DocAddress({0, 7}).debug_string(), "DocAddress { segment_ord: 0, doc_id: 7 }");
}

}  // namespace query_test
}  // namespace
}  // namespace quorva::lumivar
