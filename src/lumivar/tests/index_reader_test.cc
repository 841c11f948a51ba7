#include "lumivar/reader/index_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "lumivar/common/bitset.h"
#include "lumivar/common/random_bits.h"
#include "lumivar/core/index.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/indexer/segment_writer.h"

namespace quorva::lumivar {
namespace {
namespace index_reader_test {

using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumivar-index-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Schema body_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.set_indexing_options(
      TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions));
  body.stored = true;
  b.add_field(FieldEntry::new_text("body", body));
  return b.build();
}

const Field kBody{0};

// Writes the texts as the one segment of the index.
Index write_segment(const Index& index, const std::vector<std::string>& texts) {
  SingleSegmentIndexWriter w(index, 10'000'000);
  for (const auto& t : texts) {
    Document d;
    d.add_text(kBody, t);
    w.add_document(d);
  }
  return w.finalize();
}

const LumivarError& lumivar_error_of(const std::function<void()>& f) {
  static thread_local std::optional<LumivarError> last;
  try {
    f();
  } catch (const errors::Error& e) {
    last = to_lumivar_error(e);
    return *last;
  }
  static const LumivarError none = LumivarError::internal_error("no error");
  return none;
}

TEST(Index, CreateAndOpenFailures) {
  TempDir tmp;
  const std::string file = tmp.path + "/plain";
  std::ofstream(file) << "x";
  const IndexBuilder with_schema = IndexBuilder().schema(body_schema());
  struct Case {
    std::string path;
    std::string display;
  };
  const std::vector<Case> cases = {
      {tmp.path + "/missing",
       "Failed to open the directory: 'DoesNotExist(\"" + tmp.path + "/missing\")'"},
      {file, "Failed to open the directory: 'NotADirectory(\"" + file + "\")'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumivar_error_of([&] { with_schema.create_in_dir(c.path); }).display(), c.display);
    EXPECT_EQ(lumivar_error_of([&] { Index::open_in_dir(c.path); }).display(), c.display);
  }
  // Without a schema: refused after the existence check, nothing written.
  const LumivarError& no_schema = lumivar_error_of([&] { IndexBuilder().create_in_dir(tmp.path); });
  EXPECT_EQ(no_schema.display(), "An invalid argument was passed: 'no schema passed'");
  EXPECT_EQ(lumivar_error_of([&] { IndexBuilder().get_expect_schema(); }).display(),
            "Missing required index builder argument when open/create index: 'schema'");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
  // No "meta.json" to open.
  EXPECT_EQ(lumivar_error_of([&] { Index::open_in_dir(tmp.path); }).debug_string(),
            "OpenReadError(FileDoesNotExist(\"meta.json\"))");
  with_schema.create_in_dir(tmp.path);
  EXPECT_EQ(lumivar_error_of([&] { with_schema.create_in_dir(tmp.path); }).kind(),
            LumivarError::Kind::kIndexAlreadyExists);
  EXPECT_TRUE(Index::open_in_dir(tmp.path).searchable_segment_metas().empty());
}

TEST(Index, FinalizedFolderMetaAndManagedFiles) {
  TempDir tmp;
  const Index index = IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  std::optional<SingleSegmentIndexWriter> writer;
  {
    // The segment id is the next 16 random bytes.
    uint8_t next = 0;
    const ScopedRandomSource ids([&](std::span<uint8_t> out) {
      for (auto& b : out) b = next++;
    });
    writer.emplace(index, 10'000'000);
  }
  for (const char* text : {"quorva app", "app", "one more app"}) {
    Document d;
    d.add_text(kBody, text);
    writer->add_document(d);
  }
  writer->finalize();
  // A reader takes the meta lock, so its lock file exists too.
  const Searcher searcher = Index::open_in_dir(tmp.path).reader().searcher();
  ASSERT_EQ(searcher.segment_readers().size(), 1u);
  EXPECT_EQ(searcher.segment_reader(0).max_doc(), 3u);
  const std::string id = searcher.segment_reader(0).segment_id().uuid_string();
  EXPECT_EQ(id, "000102030405460788090a0b0c0d0e0f");  // version 4, variant bits set
  EXPECT_EQ(read_file(tmp.path + "/meta.json"),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"segment_id\": \"00010203-0405-4607-8809-0a0b0c0d0e0f\",\n"
            "      \"max_doc\": 3,\n"
            "      \"deletes\": null\n"
            "    }\n"
            "  ],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"body\",\n"
            "      \"type\": \"text\",\n"
            "      \"options\": {\n"
            "        \"indexing\": {\n"
            "          \"record\": \"position\",\n"
            "          \"fieldnorms\": true,\n"
            "          \"tokenizer\": \"default\"\n"
            "        },\n"
            "        \"stored\": true,\n"
            "        \"fast\": false\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"opstamp\": 0\n"
            "}\n");
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path))
    files.insert(e.path().filename().string());
  const std::set<std::string> components = {id + ".idx",  id + ".pos",       id + ".term",
                                            id + ".fast", id + ".fieldnorm", id + ".store",
                                            "meta.json"};
  std::set<std::string> expected_files = components;
  expected_files.insert(".managed.json");
  expected_files.insert(".lumivar-meta.lock");
  EXPECT_EQ(files, expected_files);
  // ".managed.json" lists "meta.json" and every component, never itself or the lock (the store's
  // temporary file was written and removed by the writer, and stays listed).
  std::set<std::string> managed;
  const std::string text = read_file(tmp.path + "/.managed.json");
  ASSERT_EQ(text.back(), '\n');
  json::Reader r(text);
  json::expect_array(r, "a sequence");
  while (r.next_element()) managed.insert(json::read_string(r));
  for (const auto& c : components) EXPECT_TRUE(managed.count(c)) << c;
  EXPECT_FALSE(managed.count(".managed.json"));
  EXPECT_FALSE(managed.count(".lumivar-meta.lock"));
  for (const auto& m : managed) EXPECT_TRUE(components.count(m) || m == id + ".store.temp") << m;
}

TEST(Index, LoadingDamagedMetaFiles) {
  TempDir tmp;
  IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  const std::string meta = tmp.path + "/meta.json";
  struct Case {
    std::string content;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"{\"segments\":[],\"schema\":[]\xFF}",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain "
       "valid utf8 file..'"},
      {"",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
       "deserialized. EOF while "
       "parsing a value at line 1 column 0. Content: \"\".'"},
      {"{\"segments\":[],\"schema\":[]}",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
       "deserialized. missing field "
       "`opstamp` at line 1 column 27. Content: \"{\\\"segments\\\":[],\\\"schema\\\":[]}\".'"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":0}\n{}",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
       "deserialized. trailing "
       "characters at line 2 column 1. Content: "
       "\"{\\\"segments\\\":[],\\\"schema\\\":[],\\\"opstamp\\\":0}\\n{}\".'"},
  };
  for (const auto& c : cases) {
    std::ofstream(meta, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(lumivar_error_of([&] { Index::open_in_dir(tmp.path); }).display(), c.display);
  }
  std::ofstream(meta, std::ios::binary | std::ios::trunc)
      << "{\"segments\":[],\"schema\":[],\"opstamp\":0}  \n";
  EXPECT_NO_THROW(Index::open_in_dir(tmp.path));
}

TEST(Searcher, CorpusStatistics) {
  TempDir tmp;
  const Index index = IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  const Searcher empty = index.reader().searcher();
  EXPECT_TRUE(empty.segment_readers().empty());
  EXPECT_EQ(empty.total_num_docs(), 0u);
  EXPECT_EQ(empty.total_num_tokens(kBody), 0u);
  EXPECT_EQ(empty.doc_freq(Term::from_field_text(kBody, "app")), 0u);

  write_segment(index, {"quorva app", "App, app!", "one more"});
  const Searcher s = Index::open_in_dir(tmp.path).reader().searcher();
  EXPECT_EQ(s.total_num_docs(), 3u);
  EXPECT_EQ(s.total_num_tokens(kBody), 6u);
  EXPECT_EQ(s.doc_freq(Term::from_field_text(kBody, "app")), 2u);
  EXPECT_EQ(s.doc_freq(Term::from_field_text(kBody, "App")), 0u);  // "default" lower-cases
  EXPECT_EQ(s.doc_freq(Term::from_field_text(kBody, "none")), 0u);
  EXPECT_EQ(s.generation().id, 0u);
  EXPECT_EQ(s.generation().segments.size(), 1u);
  EXPECT_NE(s.doc_bytes(DocAddress{0, 1}).len(), 0u);
}

TEST(Searcher, DeletedDocumentsStillCountInTheStatistics) {
  TempDir tmp;
  const Index index = IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  write_segment(index, std::vector<std::string>(10, "app"));
  // Mark documents 1, 4 and 7 deleted: a delete file (alive bits) named by the opstamp, and the
  // segment's deletes in "meta.json".
  const SegmentMeta seg = index.searchable_segment_metas().at(0);
  BitSet alive = BitSet::with_max_value_and_full(10);
  for (uint32_t d : {1u, 4u, 7u}) alive.remove(d);
  Index opened = Index::open_in_dir(tmp.path);
  {
    WritePtr w = opened.directory().open_write(seg.id().uuid_string() + ".5.del");
    alive.serialize(*w);
    w->terminate_ref();
  }
  std::string meta = read_file(tmp.path + "/meta.json");
  const std::string null_deletes = "\"deletes\": null";
  meta.replace(meta.find(null_deletes), null_deletes.size(),
               "\"deletes\": {\"num_deleted_docs\": 3, \"opstamp\": 5}");
  std::ofstream(tmp.path + "/meta.json", std::ios::trunc) << meta;

  const Searcher s = Index::open_in_dir(tmp.path).reader().searcher();
  const SegmentReader& r = s.segment_reader(0);
  EXPECT_EQ(r.max_doc(), 10u);
  EXPECT_EQ(r.num_docs(), 7u);
  EXPECT_EQ(r.doc_ids_alive(), (std::vector<uint32_t>{0, 2, 3, 5, 6, 8, 9}));
  EXPECT_EQ(s.total_num_docs(), 10u);
  EXPECT_EQ(s.doc_freq(Term::from_field_text(kBody, "app")), 10u);
  EXPECT_EQ(s.generation().segments.begin()->second, std::optional<uint64_t>(5));
  // An extra alive set narrows it further; one of another size is refused.
  const Segment segment = opened.segment(opened.searchable_segment_metas().at(0));
  const SegmentReader narrowed = SegmentReader::open_with_custom_alive_set(
      segment, AliveBitSet::for_test_from_deleted_docs({0, 1}, 10));
  EXPECT_EQ(narrowed.doc_ids_alive(), (std::vector<uint32_t>{2, 3, 5, 6, 8, 9}));
  EXPECT_EQ(lumivar_error_of([&] {
              SegmentReader::open_with_custom_alive_set(
                  segment, AliveBitSet::for_test_from_deleted_docs({}, 9));
            }).kind(),
            LumivarError::Kind::kDataCorruption);
}

// Reads everything a search can reach: every term of the field with its postings, frequencies
// and positions, the field norms and every stored document.
void read_everything(const Searcher& s) {
  for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
    const SegmentReader& r = s.segment_reader(ord);
    const auto inverted = r.inverted_index(kBody);
    const FieldNormReader norms = r.get_fieldnorms_reader(kBody);
    auto stream = inverted->terms().stream();
    std::vector<uint32_t> positions;
    while (stream.next()) {
      const TermInfo info = inverted->terms().term_info_from_ord(stream.value());
      SegmentPostings p =
          inverted->read_postings_from_terminfo(info, IndexRecordOption::kWithFreqsAndPositions);
      for (uint32_t d = p.doc(); d != kDocEnd; d = p.advance()) {
        (void)norms.norm_id(d);
        (void)p.term_freq();
        p.positions(positions);
      }
    }
    for (uint32_t d = 0; d < r.max_doc(); ++d) s.doc_bytes(DocAddress{ord, d});
  }
}

TEST(Searcher, DamagedSegmentFilesFailWithErrors) {
  TempDir tmp;
  const Index index = IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int d = 0; d < 300; ++d) {
    std::string t;
    for (uint32_t n = 1 + rng() % 12; n > 0; --n) t += "w" + std::to_string(rng() % 40) + " ";
    texts.push_back(t);
  }
  write_segment(index, texts);
  const std::string id = index.searchable_segment_metas().at(0).id().uuid_string();
  // Bytes of each component's body (the footer is checked, and a damaged one refused, before any
  // of them is read) are flipped one at a time: opening and reading either works or fails with an
  // error, never reading outside the file or stopping the process.
  // Segment files never change once written, and a mapped file cut short under a reader faults:
  // each version is a new file renamed into place, read by readers that do not reload.
  auto replace = [](const std::string& path, const std::string& content) {
    std::ofstream(path + ".new", std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(path + ".new", path);
  };
  auto searcher = [&] {
    IndexReaderBuilder b = Index::open_in_dir(tmp.path).reader_builder();
    b.reload_mode = ReloadMode::kNever;
    return b.try_into().searcher();
  };
  size_t failures = 0, runs = 0;
  for (const char* ext : {".idx", ".pos", ".term", ".fieldnorm", ".store", ".fast"}) {
    const std::string path = tmp.path + "/" + id + ext;
    const std::string original = read_file(path);
    ASSERT_GE(original.size(), 8u);
    const uint32_t footer =
        static_cast<uint8_t>(original[original.size() - 8]) |
        static_cast<uint32_t>(static_cast<uint8_t>(original[original.size() - 7])) << 8;
    const size_t body = original.size() - 8 - footer;
    std::vector<size_t> at;
    for (size_t k = 0; k < 48 && k < body; ++k) at.push_back(k * body / 48);
    for (size_t k = 1; k <= 16 && k <= body; ++k) at.push_back(body - k);
    for (size_t pos : at) {
      std::string damaged = original;
      damaged[pos] = static_cast<char>(damaged[pos] ^ 0xA5);
      replace(path, damaged);
      ++runs;
      try {
        read_everything(searcher());
      } catch (const errors::Error&) {
        ++failures;
      }
    }
    replace(path, original);
  }
  EXPECT_GT(failures, 0u);
  EXPECT_GT(runs, failures);
  read_everything(searcher());
}

// Waits up to `limit` for `pred`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(IndexReader, ReloadsOnMetaChangeAndKeepsOlderSearchers) {
  TempDir tmp;
  const Index index = IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  write_segment(index, {"first"});
  const Index opened = Index::open_in_dir(tmp.path);
  const IndexReader reloading = opened.reader();
  IndexReaderBuilder never_builder = opened.reader_builder();
  never_builder.reload_mode = ReloadMode::kNever;
  const IndexReader never = never_builder.try_into();
  const Searcher before = reloading.searcher();
  ASSERT_EQ(before.segment_readers().size(), 1u);
  const SegmentId first = before.segment_reader(0).segment_id();

  write_segment(index, {"second", "third"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        const Searcher now = reloading.searcher();
        return now.segment_readers().size() == 1 && now.segment_reader(0).segment_id() != first;
      },
      2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(reloading.searcher().total_num_docs(), 2u);
  // The searcher taken before still sees its snapshot; the other reader never reloads.
  EXPECT_EQ(before.segment_reader(0).segment_id(), first);
  EXPECT_EQ(before.total_num_docs(), 1u);
  EXPECT_TRUE(never.searcher().same_snapshot(never.searcher()));
  EXPECT_EQ(never.searcher().segment_reader(0).segment_id(), first);

  // A damaged meta file: the reload is logged and the current searcher stays.
  const Searcher current = reloading.searcher();
  log::CapturedLogs logs;
  std::ofstream(tmp.path + "/meta.json", std::ios::trunc) << "{\"segments\":";
  EXPECT_TRUE(eventually(
      [&] {
        return logs.contains(log::Level::error,
                             "Error while loading searcher after commit was detected. ");
      },
      2s));
  EXPECT_TRUE(
      logs.contains("DataCorruption(Data corruption (in file `\"meta.json\"`): Meta file cannot be "
                    "deserialized."));
  EXPECT_TRUE(reloading.searcher().same_snapshot(current));
}

size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

TEST(IndexReader, FiftyReadersOnFiftyFoldersShareOnePollingThread) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<IndexReader> readers;
  for (int i = 0; i < 50; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    readers.push_back(
        IndexBuilder().schema(body_schema()).create_in_dir(dirs.back()->path).reader());
  }
  // Each reader's first broadcast (a reload) comes from the shared thread: generation 1.
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(readers.begin(), readers.end(),
                           [](const IndexReader& r) { return r.searcher().generation().id >= 1; });
      },
      5s));
  // Linux keeps the first 15 bytes of a thread's name ("thread-lumivar-meta-file-watcher").
  EXPECT_EQ(threads_named("thread-lumivar-"), 1u);
}

// Counts what it is asked to do, from any thread.
class CountingWarmer final : public Warmer {
 public:
  void warm_searcher(const Searcher& s) override {
    std::lock_guard lock(mu);
    warmed.push_back(s.generation().id);
    threads.insert(std::this_thread::get_id());
  }
  void collect_garbage(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}
  std::mutex mu;
  std::vector<uint64_t> warmed;
  std::set<std::thread::id> threads;
};

TEST(IndexReader, WarmersRunOnEveryNewSearcher) {
  TempDir tmp;
  const Index index = IndexBuilder().schema(body_schema()).create_in_dir(tmp.path);
  auto w1 = std::make_shared<CountingWarmer>();
  auto w2 = std::make_shared<CountingWarmer>();
  IndexReaderBuilder b = index.reader_builder();
  b.reload_mode = ReloadMode::kNever;
  b.warmers = {w1, w2};
  b.warming_threads = 4;
  const IndexReader reader = b.try_into();
  reader.reload();
  EXPECT_EQ(w1->warmed, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(w2->warmed, (std::vector<uint64_t>{0, 1}));
  // Two warmers and four threads: a pool of two, not the caller's thread.
  EXPECT_FALSE(w1->threads.count(std::this_thread::get_id()));
  // With one warming thread they run on the caller's thread.
  IndexReaderBuilder one = index.reader_builder();
  one.reload_mode = ReloadMode::kNever;
  auto w3 = std::make_shared<CountingWarmer>();
  one.warmers = {w3};
  one.warming_threads = 1;
  one.try_into();
  EXPECT_EQ(w3->threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace index_reader_test
}  // namespace
}  // namespace quorva::lumivar
