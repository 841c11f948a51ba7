#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>

#include "base/error/error.h"
#include "base/log/log.h"
#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/tests/segment_model.h"

namespace quorva::lumivar {
namespace {
namespace segment_writer_test {

using namespace testing;

struct Built {
  Index index;
  std::vector<Document> docs;
};

Index write_index(std::unique_ptr<Directory> dir, const Schema& schema, const IndexSettings& settings,
                  const std::vector<Document>& docs) {
  Index index = Index::create(std::move(dir), schema, settings);
  SingleSegmentIndexWriter w(index, 10'000'000);
  for (const Document& d : docs) w.add_document(d);
  return w.finalize();
}

std::vector<Document> random_docs(const Fields& fl, unsigned seed, size_t count, uint64_t sort_range) {
  std::mt19937 rng(seed);
  std::vector<Document> docs;
  for (size_t k = 0; k < count; ++k) docs.push_back(random_document(rng, fl, rng() % sort_range));
  return docs;
}

TEST(SegmentWriter, RandomDocumentsReadBackAsTheModel) {
  Fields fl;
  const Schema schema = model_schema(fl);
  for (size_t count : {size_t{0}, size_t{1}, size_t{127}, size_t{300}, size_t{700}}) {
    const auto docs = random_docs(fl, static_cast<unsigned>(count) + 1, count, 1000);
    IndexSettings settings;
    settings.docstore_blocksize = 2048;  // several store blocks
    settings.docstore_compress_dedicated_thread = count % 2 == 0;
    const Index index = write_index(RamDirectory().box_clone(), schema, settings, docs);
    check_segment(index, fl, docs);
  }
}

TEST(SegmentWriter, SortedSegmentsEqualTheReorderedDocuments) {
  Fields fl;
  const Schema schema = model_schema(fl);
  for (Order order : {Order::kAsc, Order::kDesc}) {
    const auto docs = random_docs(fl, order == Order::kAsc ? 5 : 6, 400, 30);  // many ties
    IndexSettings settings;
    settings.sort_by_field = IndexSortByField{"n", order};
    Index index = Index::create(RamDirectory().box_clone(), schema, settings);
    const Segment segment = index.new_segment();
    auto writer = SegmentWriter::for_segment(10'000'000, segment);
    for (size_t k = 0; k < docs.size(); ++k) writer->add_document(100 + k, docs[k]);
    const std::vector<uint64_t> opstamps = writer->finalize();
    std::vector<uint32_t> order_of(docs.size());
    std::iota(order_of.begin(), order_of.end(), 0);
    std::stable_sort(order_of.begin(), order_of.end(), [&](uint32_t a, uint32_t b) {
      const uint64_t x = std::get<uint64_t>(*docs[a].get_first(fl.n)), y = std::get<uint64_t>(*docs[b].get_first(fl.n));
      return order == Order::kAsc ? x < y : x > y;
    });
    std::vector<Document> reordered;
    for (size_t k = 0; k < docs.size(); ++k) {
      reordered.push_back(docs[order_of[k]]);
      EXPECT_EQ(opstamps[k], 100 + order_of[k]);
    }
    IndexMeta meta = index.load_metas();
    meta.segments = {segment.meta().with_max_doc(static_cast<uint32_t>(docs.size()))};
    save_metas(meta, index.directory());
    check_segment(index, fl, reordered);
  }
}

TEST(SegmentWriter, SortWithThreeDocuments) {
  // Values 5, 3, 5: ascending gives 1, 0, 2 and descending 0, 2, 1.
  Fields fl;
  const Schema schema = model_schema(fl);
  for (const auto& [order, want] : {std::pair{Order::kAsc, std::vector<uint64_t>{1, 0, 2}},
                                    std::pair{Order::kDesc, std::vector<uint64_t>{0, 2, 1}}}) {
    IndexSettings settings;
    settings.sort_by_field = IndexSortByField{"n", order};
    Index index = Index::create(RamDirectory().box_clone(), schema, settings);
    auto writer = SegmentWriter::for_segment(100000, index.new_segment());
    for (uint64_t v : {5, 3, 5}) {
      Document d;
      d.add_u64(fl.n, v);
      writer->add_document(writer->max_doc(), d);
    }
    EXPECT_EQ(writer->finalize(), want);
  }
}

TEST(SegmentWriter, OnDiskWithTheManagedFiles) {
  Fields fl;
  const Schema schema = model_schema(fl);
  char tmpl[] = "/tmp/lumivar-seg-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const auto docs = random_docs(fl, 42, 200, 50);
  const Index index = write_index(std::make_unique<MmapDirectory>(MmapDirectory::open(dir)), schema, IndexSettings{}, docs);
  const Index reopened = Index::open_in_dir(dir);
  check_segment(reopened, fl, docs);
  const auto managed = reopened.directory().managed_paths();
  const std::string id = reopened.searchable_segment_metas()[0].id().uuid_string();
  for (const char* ext : {".idx", ".pos", ".term", ".fast", ".fieldnorm", ".store"}) {
    EXPECT_TRUE(managed.count(id + ext)) << ext;
  }
  EXPECT_TRUE(managed.count("meta.json"));
  EXPECT_FALSE(managed.count(".managed.json"));
  std::filesystem::remove_all(dir);
}

TEST(SegmentWriter, RefusalsAndEdgeCases) {
  Fields fl;
  const Schema schema = model_schema(fl);
  Index index = Index::create(RamDirectory().box_clone(), schema, IndexSettings{});
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::Error& e) {
      return e.display();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { SegmentWriter::for_segment(49154, index.new_segment()); }),
            "An invalid argument was passed: 'per thread memory budget (=49154) is too small. Raise the memory budget "
            "or lower the number of threads.'");
  EXPECT_EQ(compute_initial_table_size(49155), 1024u);
  EXPECT_EQ(compute_initial_table_size(98306), 1024u);
  EXPECT_EQ(compute_initial_table_size(98307), 2048u);
  EXPECT_EQ(compute_initial_table_size(30'000'000), 524288u);

  auto writer = SegmentWriter::for_segment(100000, index.new_segment());
  Document bad;
  bad.add_text(fl.n, "not a number");
  EXPECT_EQ(message([&] { writer->add_document(0, bad); }),
            "Schema error: 'Expected a \"u64/i64/f64/bool/date\" in fast field, but got Str(\"not a number\")'");
  EXPECT_EQ(writer->max_doc(), 0u);
  Document unknown;
  unknown.add_u64(Field{99}, 1);
  EXPECT_NE(message([&] { writer->add_document(0, unknown); }).find("does not have"), std::string::npos);

  // A field that is only indexed (no fast field) gets the indexing error.
  SchemaBuilder sb;
  const Field idx_only = sb.add_field(FieldEntry::new_u64("c", NumericOptions{true, false, std::nullopt, false}));
  TextOptions unknown_tok;
  unknown_tok.set_indexing_options(TextFieldIndexing().set_tokenizer("nope"));
  const Field t = sb.add_field(FieldEntry::new_text("t", unknown_tok));
  const Field js = sb.add_field(FieldEntry::new_json("js", JsonObjectOptions{false, TextFieldIndexing(), false}));
  Index small = Index::create(RamDirectory().box_clone(), sb.build(), IndexSettings{});
  auto w2 = SegmentWriter::for_segment(100000, small.new_segment());
  Document s;
  s.add_text(idx_only, "x");
  EXPECT_EQ(message([&] { w2->add_document(0, s); }), "Schema error: 'Expected a U64 for field \"c\"'");
  Document j;
  j.add_u64(js, 3);
  EXPECT_EQ(message([&] { w2->add_document(0, j); }), "Schema error: 'Expected a Json for field \"js\"'");
  // An unregistered tokenizer indexes nothing and records a norm of 0; a document without any
  // indexed field still counts.
  Document ok;
  ok.add_text(t, "words that vanish");
  w2->add_document(0, ok);
  w2->add_document(1, Document());
  w2->finalize();

  // Sort settings checked at finalize too (the index was created without them).
  IndexSettings sorted;
  sorted.sort_by_field = IndexSortByField{"missing", Order::kAsc};
  Index raw = Index::create(RamDirectory().box_clone(), schema, IndexSettings{});
  Segment seg(Index::open_from_metas(raw.directory(), IndexMeta{sorted, {}, schema, 0, {}}, raw.inventory()),
              raw.new_segment_meta(SegmentId::generate_random(), 0));
  auto w3 = SegmentWriter::for_segment(100000, seg);
  EXPECT_EQ(message([&] { w3->finalize(); }),
            "An invalid argument was passed: 'field to sort index by not found: \"missing\"'");
}

TEST(SegmentWriter, OverLongTokensAreDroppedWithAWarning) {
  SchemaBuilder sb;
  TextOptions o;
  o.set_indexing_options(TextFieldIndexing().set_tokenizer("raw"));
  const Field f = sb.add_field(FieldEntry::new_text("raw", o));
  Index index = Index::create(RamDirectory().box_clone(), sb.build(), IndexSettings{});
  SingleSegmentIndexWriter w(index, 10'000'000);
  log::CapturedLogs logs;
  Document d;
  d.add_text(f, std::string(65531, 'a'));
  d.add_text(f, std::string(65530, 'b'));
  w.add_document(d);
  const Index done = w.finalize();
  EXPECT_TRUE(logs.contains(log::Level::warn, "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped."));
  const SegmentReader r = SegmentReader::open(done.searchable_segments()[0]);
  EXPECT_EQ(r.inverted_index(f)->terms().num_terms(), 1u);
  EXPECT_EQ(r.get_fieldnorms_reader(f).norm(0), 1u);
}

}  // namespace segment_writer_test
}  // namespace
}  // namespace quorva::lumivar
