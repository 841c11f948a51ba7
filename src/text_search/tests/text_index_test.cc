#include "text_search/text_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lumivar/indexer/segment_writer.h"
#include "lumivar/query/docset.h"
#include "lumivar/reader/index_reader.h"
#include "text_search/quorva_en.h"

namespace quorva::text_search {
namespace {
namespace text_index_test {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/text-index-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

const lumivar::Field kText{0};

lumivar::Schema schema() {
  lumivar::SchemaBuilder b;
  lumivar::TextOptions text;
  text.set_indexing_options(
      lumivar::TextFieldIndexing()
          .set_index_option(lumivar::IndexRecordOption::kWithFreqsAndPositions)
          .set_tokenizer(kQuorvaEnName));
  b.add_field(lumivar::FieldEntry::new_text("text", text));
  return b.build();
}

const std::vector<std::string> kDocs = {"Quorva keeps the app's data", "An app, another APP",
                                        "nothing here"};

// Builds a segment the way the index workers do: a fresh folder, the single-segment writer with
// their memory budget, then finalized.
void build(lumivar::Index index) {
  lumivar::SingleSegmentIndexWriter writer(index, 10'000'000);
  for (const auto& text : kDocs) {
    lumivar::Document d;
    d.add_text(kText, text);
    writer.add_document(d);
  }
  writer.finalize();
}

std::vector<uint32_t> docs_of(const lumivar::Searcher& searcher, const std::string& token) {
  const auto inverted = searcher.segment_reader(0).inverted_index(kText);
  const lumivar::Term term = lumivar::Term::from_field_text(kText, token);
  std::vector<uint32_t> out;
  if (auto info = inverted->terms().get(term.value_bytes())) {
    auto postings =
        inverted->read_postings_from_terminfo(*info, lumivar::IndexRecordOption::kWithFreqs);
    for (uint32_t d = postings.doc(); d != lumivar::kDocEnd; d = postings.advance())
      out.push_back(d);
  }
  return out;
}

TEST(TextIndex, SegmentsBuiltAndOpenedWithTheSharedAnalyzer) {
  TempDir tmp;
  build(create_text_index_in_dir(tmp.path, schema()));
  const lumivar::Searcher searcher = open_text_index_in_dir(tmp.path).reader().searcher();
  EXPECT_EQ(docs_of(searcher, "app"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(docs_of(searcher, "quorva"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(docs_of(searcher, "app's"), std::vector<uint32_t>{});  // the apostrophe separates
  EXPECT_EQ(searcher.total_num_tokens(kText), 12u);

  // Without the analyzer the writer indexes nothing at all, silently: what the helpers prevent.
  TempDir bare;
  build(lumivar::IndexBuilder().schema(schema()).create_in_dir(bare.path));
  const lumivar::Searcher unanalyzed = lumivar::Index::open_in_dir(bare.path).reader().searcher();
  EXPECT_EQ(unanalyzed.total_num_tokens(kText), 0u);
  EXPECT_EQ(unanalyzed.doc_freq(lumivar::Term::from_field_text(kText, "app")), 0u);
}

}  // namespace text_index_test
}  // namespace
}  // namespace quorva::text_search
