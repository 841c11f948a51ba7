// The HNSW index's three files: the links layout byte for byte, the graph file, the config
// record, conversion of the older graph layout, and refusal of damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "vector_engine/segment/index/hnsw_index/graph_layers.h"
#include "vector_engine/segment/index/hnsw_index/hnsw_config.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace hnsw_files_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Point 0: [1, 2]; point 1: [0, 2], [2], []; point 2: [0, 1], [1].
LinksLayers example_layers() { return {{{1, 2}}, {{0, 2}, {2}, {}}, {{0, 1}, {1}}}; }

std::string u64s(std::initializer_list<uint64_t> v) {
  std::string out;
  for (uint64_t x : v) out.append(reinterpret_cast<const char*>(&x), 8);
  return out;
}
std::string u32s(std::initializer_list<uint32_t> v) {
  std::string out;
  for (uint32_t x : v) out.append(reinterpret_cast<const char*>(&x), 4);
  return out;
}

std::string example_file() {
  return u64s({3, 3, 8, 7, 4, 0, 0, 0}) + u64s({0, 3, 5}) + u32s({2, 0, 1}) +
         u32s({1, 2, 0, 2, 0, 1, 2, 1}) + std::string(4, '\0') + u64s({0, 2, 4, 6, 7, 8, 8});
}

void expect_example_links(const GraphLinks& links) {
  ASSERT_EQ(links.num_points(), 3u);
  EXPECT_EQ(links.point_level(0), 0u);
  EXPECT_EQ(links.point_level(1), 2u);
  EXPECT_EQ(links.point_level(2), 1u);
  const LinksLayers layers = example_layers();
  for (PointOffsetType p = 0; p < 3; ++p) {
    for (size_t l = 0; l < layers[p].size(); ++l) {
      const auto got = links.point_links(p, l);
      EXPECT_EQ(std::vector<PointOffsetType>(got.begin(), got.end()), layers[p][l])
          << "point " << p << " level " << l;
    }
  }
}

TEST(HnswLinks, WorkedExampleInBothForms) {
  TempDir dir;
  GraphLinksConverter converter(example_layers());
  EXPECT_EQ(converter.data_size(), 192u);
  converter.save_as(dir.path() / "links.bin");
  EXPECT_EQ(read_all(dir.path() / "links.bin"), example_file());
  EXPECT_FALSE(fs::exists(dir.path() / "links.tmp"));
  for (bool mmap : {false, true}) {
    SCOPED_TRACE(mmap);
    expect_example_links(GraphLinks::load_from_file(dir.path() / "links.bin", mmap));
  }
  expect_example_links(GraphLinks::from_converter(GraphLinksConverter(example_layers()), false));
  EXPECT_EQ(error_of([] {
              GraphLinks::from_converter(GraphLinksConverter(example_layers()), true);
            }).description(),
            "HNSW links Data needs to be saved to file before it can be loaded as mmap");
}

TEST(HnswLinks, EmptyAndFlatGraphs) {
  GraphLinksConverter empty({});
  std::vector<uint8_t> bytes(empty.data_size(), 0);
  empty.serialize_to(bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), u64s({0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(GraphLinks::load_from_memory(bytes).num_points(), 0u);

  // Level 0 only, odd point + link count: padding 4, offset_count = points + 1.
  GraphLinksConverter flat({{{1}}, {{0, 2}}, {{}}});
  bytes.assign(flat.data_size(), 0);
  flat.serialize_to(bytes);
  const GraphLinks links = GraphLinks::load_from_memory(bytes);
  EXPECT_EQ(links.level_count(), 1u);
  EXPECT_EQ(links.point_links(2, 0).size(), 0u);
  EXPECT_EQ(links.point_level(1), 0u);
  uint64_t header[5];
  std::memcpy(header, bytes.data(), sizeof(header));
  EXPECT_EQ(header[3], 4u);
  EXPECT_EQ(header[4], 0u);  // 3 points + 3 links: even
}

// Damaged links files are refused, in memory and mapped, without reading past their end.
TEST(HnswLinks, DamagedFilesAreRefused) {
  const std::string good = example_file();
  auto set_u64 = [](std::string s, size_t at, uint64_t v) {
    std::memcpy(s.data() + at, &v, 8);
    return s;
  };
  auto set_u32 = [](std::string s, size_t at, uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  // order_of_point at 88, links at 100, offsets at 136.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"shorter than the header", good.substr(0, 30)},
      {"cut by one offset", good.substr(0, good.size() - 8)},
      {"one byte more", good + std::string(1, '\0')},
      {"huge link count", set_u64(good, 16, uint64_t{1} << 62)},
      {"wrong padding", set_u64(good, 32, 0)},
      {"offset going back", set_u64(good, 136 + 8 * 2, 1)},
      {"offset past the links", set_u64(good, 136 + 8 * 6, 9)},
      {"first offset not 0", set_u64(good, 136, 1)},
      {"link beyond the points", set_u32(good, 100 + 4 * 3, 3)},
      // Level 2 holds point 1 only; a level-1 link of point 2 (the last link) to point 0, which
      // has level 0 only, would leave the level's entries.
      {"upper link to a lower point", set_u32(good, 100 + 4 * 7, 0)},
      {"order not a permutation", set_u32(good, 88, 0)},
      {"level start out of range", set_u64(good, 64 + 8 * 2, 9)},
      {"level 0 too short", set_u64(good, 64 + 8, 2)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir.path() / "links.bin", c.bytes);
    for (bool mmap : {false, true}) {
      const OperationError e =
          error_of([&] { GraphLinks::load_from_file(dir.path() / "links.bin", mmap); });
      EXPECT_TRUE(e.is(OperationError::Kind::kServiceError)) << e.display();
      EXPECT_NE(e.description().find("Damaged HNSW links file"), std::string::npos)
          << e.description();
    }
  }
}

std::unique_ptr<GraphLayers> example_graph() {
  FixedLengthPriorityQueue<EntryPoint> extra(10);
  return std::make_unique<GraphLayers>(
      16, 32, 100, GraphLinks::from_converter(GraphLinksConverter(example_layers()), false),
      EntryPoints({EntryPoint{1, 2}}, std::move(extra)));
}

TEST(HnswGraphFile, CurrentLayoutAndDamagedEntryPoints) {
  TempDir dir;
  const fs::path graph = dir.path() / "graph.bin";
  const fs::path links = dir.path() / "links.bin";
  GraphLinksConverter(example_layers()).save_as(links);
  example_graph()->save(graph);
  EXPECT_EQ(read_all(graph), u64s({16, 32, 100, 1}) + u32s({1}) + u64s({2, 0, 10}));
  for (bool mmap : {false, true}) {
    auto g = GraphLayers::load(graph, links, mmap);
    EXPECT_EQ(g->m0(), 32u);
    ASSERT_EQ(g->entry_points().primary().size(), 1u);
    EXPECT_EQ(g->entry_points().primary()[0].point_id, 1u);
    expect_example_links(g->links());
  }
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"entry point beyond the points", u64s({16, 32, 100, 1}) + u32s({7}) + u64s({2, 0, 10})},
      {"entry point above its level", u64s({16, 32, 100, 1}) + u32s({0}) + u64s({1, 0, 10})},
      {"extra entry point beyond", u64s({16, 32, 100, 0, 1}) + u32s({9}) + u64s({0, 10})},
      {"extra capacity 0", u64s({16, 32, 100, 1}) + u32s({1}) + u64s({2, 0, 0})},
      {"cut", u64s({16, 32, 100, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(graph, c.bytes);
    const OperationError e = error_of([&] { GraphLayers::load(graph, links, true); });
    EXPECT_TRUE(e.is(OperationError::Kind::kServiceError)) << e.display();
    EXPECT_EQ(read_all(links), example_file());  // nothing rewritten
  }
  fs::remove(links);
  write_all(graph, u64s({16, 32, 100, 1}) + u32s({1}) + u64s({2, 0, 10}));
  EXPECT_EQ(error_of([&] { GraphLayers::load(graph, links, false); }).description(),
            "Links file does not exists: \"" + links.string() + "\"");
}

// The older layout: u64 max_level, m, m0, ef_construct, the lists inline, then the entry points.
std::string legacy_file() {
  std::string s = u64s({2, 16, 32, 100, 3});
  for (const auto& levels : example_layers()) {
    s += u64s({levels.size()});
    for (const auto& list : levels) {
      s += u64s({list.size()});
      for (uint32_t x : list) s += u32s({x});
    }
  }
  return s + u64s({1}) + u32s({1}) + u64s({2, 0, 10});
}

TEST(HnswGraphFile, LegacyLayoutIsConverted) {
  const struct {
    const char* name;
    std::optional<std::string> links_before;
  } cases[] = {
      {"without links.bin", std::nullopt},
      {"beside a links.bin of an interrupted conversion", example_file()},
      {"beside a damaged links.bin", example_file().substr(0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path graph = dir.path() / "graph.bin";
    const fs::path links = dir.path() / "links.bin";
    write_all(graph, legacy_file());
    if (c.links_before) write_all(links, *c.links_before);
    auto g = GraphLayers::load(graph, links, true);
    expect_example_links(g->links());
    EXPECT_EQ(g->m(), 16u);
    EXPECT_EQ(g->ef_construct(), 100u);
    EXPECT_EQ(read_all(links), example_file());
    EXPECT_EQ(read_all(graph), u64s({16, 32, 100, 1}) + u32s({1}) + u64s({2, 0, 10}));
    // Loading again reads the current layouts.
    expect_example_links(GraphLayers::load(graph, links, false)->links());
  }
}

TEST(HnswConfigFile, Rows) {
  auto read = [](std::string_view t) { return HnswGraphConfig::from_json(t); };
  const HnswGraphConfig only =
      read(R"({"m":16,"m0":32,"ef_construct":100,"ef":100,"full_scan_threshold":10})");
  EXPECT_EQ(only.max_indexing_threads, 0u);
  EXPECT_FALSE(only.payload_m || only.payload_m0 || only.indexed_vector_count);
  EXPECT_EQ(read(R"({"m":1,"m0":2,"ef_construct":3,"ef":4,"indexing_threshold":5,"x":[1]})")
                .full_scan_threshold,
            5u);
  EXPECT_EQ(read(R"([1,2,3,4,5,6,null,8])").payload_m0, 8u);
  auto message = [&](std::string_view t) {
    try {
      read(t);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(message(R"({"m":1,"m0":2,"ef_construct":3,"ef":4,"full_scan_threshold":5,)"
                    R"("indexing_threshold":5})")
                .find("duplicate field `full_scan_threshold`"),
            std::string::npos);
  EXPECT_NE(message(R"({"m":1,"ef_construct":3,"ef":4,"full_scan_threshold":5})")
                .find("missing field `m0`"),
            std::string::npos);
  EXPECT_NE(message("7").find("struct HnswGraphConfig"), std::string::npos);

  const HnswGraphConfig made = HnswGraphConfig::make(16, 100, 3333, 2, std::nullopt, 7);
  EXPECT_EQ(made.to_json(),
            R"({"m":16,"m0":32,"ef_construct":100,"ef":100,"full_scan_threshold":3333,)"
            R"("max_indexing_threads":2,"payload_m":null,"payload_m0":null,)"
            R"("indexed_vector_count":7})");
  EXPECT_EQ(read(made.to_json()), made);
  TempDir dir;
  made.save(HnswGraphConfig::get_config_path(dir.path()));
  EXPECT_EQ(HnswGraphConfig::load(HnswGraphConfig::get_config_path(dir.path())), made);
  write_all(dir.path() / "bad.json", "{\"m\":");
  EXPECT_THROW(HnswGraphConfig::load(dir.path() / "bad.json"), OperationError);
}

}  // namespace hnsw_files_test
}  // namespace
}  // namespace quorva::segment
