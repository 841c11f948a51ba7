// The text and vector kinds' builds and delete merges over hand-made change streams, with the
// real engines, the in-process searcher and a local directory store: which revisions become
// documents of the new segment and which older revisions are deleted from the previous segments,
// and the stream errors.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <vector>

#include "search_index_workers/tests/search_workers_fixture.h"

namespace quorva::search_index_workers {
namespace {
namespace kinds_test {

using namespace testing;
namespace cp = common::persistence;
using common::document::ResolvedDocument;
using sync_types::Timestamp;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

class KindsTest : public SearchWorkersTest {
 protected:
  ResolvedDocument stored(const value::QuorvaObject& object) {
    database::Transaction tx = begin();
    const value::ResolvedDocumentId id = run(database::testing::insert_doc(tx, table_, object));
    ResolvedDocument doc = run(database::testing::must_get(tx, id));
    commit(std::move(tx));
    return doc;
  }
  std::string build_dir() { return dir_.path() + "/build-" + std::to_string(builds_++); }

  template <typename Kind>
  BuiltSegments<typename Kind::Segment> build(const typename Kind::Spec& spec,
                                              std::vector<typename Kind::Change> changes,
                                              std::vector<typename Kind::Segment> previous,
                                              std::optional<Timestamp> segments_ts) {
    return run(Kind::build(args(), spec, build_dir(), std::move(changes), std::move(previous),
                           segments_ts));
  }

  int builds_ = 0;
};

cp::RevisionPair pair(const ResolvedDocument& id_of, std::optional<ResolvedDocument> doc,
                      uint64_t at, std::optional<cp::DocRevision> prev) {
  return cp::RevisionPair{id_of.id().internal_document_id(),
                          cp::DocRevision{ts(at), std::move(doc)}, std::move(prev)};
}
cp::DocRevision revision(const ResolvedDocument& doc, uint64_t at) {
  return cp::DocRevision{ts(at), doc};
}

TEST_F(KindsTest, TextRevisionsAndTheirDeletes) {
  using Kind = TextSearchIndex;
  const si::TextIndexSpec spec{value::FieldPath::from_str("body"), {}};
  const ResolvedDocument d = stored(doc(1, "alpha"));
  const ResolvedDocument e = stored(doc(2, "beta"));
  const ResolvedDocument f = stored(doc(3, "gamma"));
  const auto base = build<Kind>(spec, {pair(d, d, 10, std::nullopt), pair(e, e, 10, std::nullopt)},
                                {}, std::nullopt);
  ASSERT_TRUE(base.new_segment.has_value());
  const si::FragmentedTextSegment previous = *base.new_segment;
  EXPECT_EQ(previous.num_indexed_documents, 2u);

  struct Case {
    std::string name;
    std::vector<cp::RevisionPair> changes;
    std::optional<Timestamp> segments_ts;
    bool with_previous;
    std::optional<uint64_t> new_documents;  // none: no new segment
    uint64_t previous_deleted;
    std::string error;
  };
  // Three revisions of `d` after the segments, newest first: the newest is indexed, the middle
  // and oldest are met through the dangling set, and the revision before them is deleted.
  const std::vector<cp::RevisionPair> three = {pair(d, d, 40, revision(d, 30)),
                                               pair(d, d, 30, revision(d, 20)),
                                               pair(d, d, 20, revision(d, 10))};
  const std::vector<Case> cases = {
      {"three revisions newest first", three, ts(10), true, 1, 1, ""},
      {"the same without segments_ts", three, std::nullopt, true, 1, 1, ""},
      {"without segments_ts and no segment holding the document",
       three,
       std::nullopt,
       false,
       {},
       0,
       "Missing segment even though revision is not in our time bounds"},
      {"a replaced revision never met",
       {pair(d, d, 40, revision(d, 30))},
       ts(10),
       true,
       {},
       0,
       "Dangling deletes is not empty. A document was deleted that is not present in other "
       "segments nor in this stream"},
      {"deletions only",
       {pair(d, std::nullopt, 50, revision(d, 10)), pair(e, std::nullopt, 50, revision(e, 10))},
       ts(10),
       true,
       std::nullopt,
       2,
       ""},
      {"a previous revision that is a deletion",
       {pair(f, f, 60, cp::DocRevision{ts(55), std::nullopt})},
       ts(10),
       true,
       1,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<si::FragmentedTextSegment> prev;
    if (c.with_previous) prev.push_back(previous);
    if (!c.error.empty()) {
      EXPECT_EQ(run_error(Kind::build(args(), spec, build_dir(), c.changes, prev, c.segments_ts))
                    .display(),
                c.error);
      continue;
    }
    const auto built = build<Kind>(spec, c.changes, prev, c.segments_ts);
    ASSERT_EQ(built.new_segment.has_value(), c.new_documents.has_value());
    if (built.new_segment) {
      EXPECT_EQ(built.new_segment->num_indexed_documents, *c.new_documents);
    }
    ASSERT_EQ(built.updated_previous.size(), 1u);
    EXPECT_EQ(built.updated_previous[0].num_deleted_documents, c.previous_deleted);
  }

  // A delete merge (oldest first) over the segment deletes the replaced revisions only.
  const std::vector<si::FragmentedTextSegment> merged = run(Kind::merge_deletes(
      args(), spec, {pair(d, d, 20, revision(d, 10)), pair(d, d, 30, revision(d, 20))}, {previous},
      ts(10)));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].num_deleted_documents, 1u);
}

cp::DocumentLogEntry entry(const ResolvedDocument& id_of, std::optional<ResolvedDocument> doc,
                           uint64_t at) {
  return cp::DocumentLogEntry{ts(at), id_of.id().internal_document_id(), std::move(doc),
                              std::nullopt};
}

TEST_F(KindsTest, VectorPointsAndTheirDeletes) {
  using Kind = VectorSearchIndex;
  const si::VectorIndexSpec spec{
      si::VectorDimensions::try_from(4), value::FieldPath::from_str("embedding"), {}};
  const ResolvedDocument a = stored(doc(1, "a"));
  const ResolvedDocument b = stored(doc(2, "b"));
  const ResolvedDocument c = stored(doc(3, "c"));
  // `a` again with three numbers for a four-dimensional index.
  value::FieldMap short_fields;
  std::vector<QuorvaValue> three = {QuorvaValue::float64(1), QuorvaValue::float64(2),
                                    QuorvaValue::float64(3)};
  short_fields.insert_or_assign(value::FieldName::from_str("embedding"),
                                QuorvaValue(value::QuorvaArray::try_from(std::move(three))));
  const ResolvedDocument a_wrong = ResolvedDocument::make(
      a.id(), a.creation_time(), value::QuorvaObject::try_from(std::move(short_fields)));

  const auto base = build<Kind>(spec, {entry(a, a, 10), entry(b, b, 10)}, {}, std::nullopt);
  ASSERT_TRUE(base.new_segment.has_value());
  const si::FragmentedVectorSegment previous = *base.new_segment;
  EXPECT_EQ(previous.num_vectors, 2u);

  struct Case {
    std::string name;
    std::vector<cp::DocumentLogEntry> changes;
    std::optional<uint64_t> new_vectors;
    uint64_t previous_deleted;
  };
  const std::vector<Case> cases = {
      {"a vector of the wrong length", {entry(a, a_wrong, 20)}, std::nullopt, 1},
      {"a new document inserted then deleted",
       {entry(c, c, 20), entry(c, std::nullopt, 30)},
       std::nullopt,
       0},
      {"a stored document replaced then deleted",
       {entry(b, b, 20), entry(b, std::nullopt, 30)},
       std::nullopt,
       1},
      {"a new document and a wrong-length one", {entry(c, c, 20), entry(a, a_wrong, 20)}, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto built = build<Kind>(spec, k.changes, {previous}, ts(10));
    ASSERT_EQ(built.new_segment.has_value(), k.new_vectors.has_value());
    if (built.new_segment) {
      EXPECT_EQ(built.new_segment->num_vectors, *k.new_vectors);
    }
    ASSERT_EQ(built.updated_previous.size(), 1u);
    EXPECT_EQ(built.updated_previous[0].num_deleted, k.previous_deleted);
  }

  // A delete merge naming a document no segment holds changes nothing.
  const std::vector<si::FragmentedVectorSegment> merged =
      run(Kind::merge_deletes(args(), spec, {entry(c, std::nullopt, 40)}, {previous}, ts(10)));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], previous);
}

}  // namespace kinds_test
}  // namespace
}  // namespace quorva::search_index_workers
