#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/log/log.h"
#include "vector_engine/segment/segment/snapshot.h"
#include "vector_engine/segment/segment_constructor/segment_builder.h"
#include "vector_engine/segment/segment_constructor/segment_constructor.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace segment_lifecycle_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

StopFlag not_stopped{false};

SegmentConfig config_of(VectorStorageType type,
                        PayloadStorageType payload = PayloadStorageType::kInMemory) {
  SegmentConfig c;
  VectorDataConfig v;
  v.size = 2;
  v.distance = Distance::kDot;
  v.storage_type = type;
  c.vector_data[""] = v;
  c.payload_storage_type = payload;
  return c;
}

NamedVectors one(DenseVector v) {
  NamedVectors n;
  n.insert("", CowVector(Vector(std::move(v))));
  return n;
}

Payload payload_of(std::string_view key, json::Value v) {
  Payload p;
  p.push_back(std::string(key), std::move(v));
  return p;
}

std::vector<std::pair<uint64_t, float>> search_all(const Segment& s) {
  auto hits = s.search("", QueryVector(Vector(DenseVector{1, 0.5f})), WithPayload{}, WithVector{},
                       nullptr, 100, nullptr, not_stopped);
  std::vector<std::pair<uint64_t, float>> out;
  for (auto& h : hits) out.emplace_back(h.id.num(), h.score);
  return out;
}

TEST(SegmentFlush, VersionsAndNoRewrites) {
  TempDir dir;
  auto s = build_segment(dir.path(), config_of(VectorStorageType::kChunkedMmap), true);
  const fs::path path = s->segment_path();
  EXPECT_EQ(read_all(path / "version.info"), "0.6.0");
  EXPECT_EQ(
      read_all(path / "segment.json"),
      R"({"version":null,"config":{"vector_data":{"":{"size":2,"distance":"Dot","storage_type":"ChunkedMmap","index":{"type":"plain","options":{}},"quantization_config":null}},"payload_storage_type":{"type":"in_memory"}}})");
  EXPECT_EQ(s->flush(true), 0u);  // never took an operation
  s->upsert_point(3, 1, one({1, 2}));
  EXPECT_EQ(s->flush(true), 3u);
  EXPECT_EQ(read_all(path / "segment.json").substr(0, 13), R"({"version":3,)");
  const auto mtime = fs::last_write_time(path / "segment.json");
  EXPECT_EQ(s->flush(true), 3u);  // nothing new: nothing written
  EXPECT_EQ(fs::last_write_time(path / "segment.json"), mtime);
  s->upsert_point(4, 2, one({3, 4}));
  EXPECT_EQ(s->flush(false), 3u);  // the previous version; the job runs on its own thread
  EXPECT_EQ(s->flush(true), 4u);
  EXPECT_EQ(s->flushed_version(), 4u);
}

TEST(SegmentFlush, AFailedFlushIsReportedAndLeavesTheFlushedVersion) {
  TempDir dir;
  auto s = build_segment(dir.path(), config_of(VectorStorageType::kMemory), true);
  s->upsert_point(1, 1, one({1, 2}));
  EXPECT_EQ(s->flush(true), 1u);
  // A non-empty directory in the place of "segment.json" makes its rename fail.
  const fs::path state = s->segment_path() / "segment.json";
  fs::remove(state);
  fs::create_directories(state / "blocker");
  s->upsert_point(2, 2, one({3, 4}));
  auto e = error_of([&] { s->flush(true); });
  EXPECT_EQ(e.description().rfind("Failed to flush segment state: Service runtime error: ", 0), 0u)
      << e.description();
  EXPECT_EQ(s->flushed_version(), 1u);
  // A background flush's error comes back from the next flush.
  EXPECT_EQ(s->flush(false), 1u);
  EXPECT_EQ(
      error_of([&] { s->flush(true); }).description().rfind("Failed to flush segment state", 0),
      0u);
  fs::remove_all(state);
  EXPECT_EQ(s->flush(true), 2u);
  EXPECT_EQ(load_state(s->segment_path()).version, 2u);
}

TEST(SegmentConstruction, LoadSkipsAndTheVersionTable) {
  TempDir dir;
  log::CapturedLogs logs;
  auto unfinished = build_segment(dir.path(), config_of(VectorStorageType::kMemory), false);
  const fs::path unfinished_path = unfinished->segment_path();
  unfinished.reset();
  EXPECT_EQ(load_segment(unfinished_path, not_stopped), nullptr);
  EXPECT_TRUE(logs.contains("Segment version file not found, skipping"));
  auto ready = build_segment(dir.path(), config_of(VectorStorageType::kMemory), true);
  ready->upsert_point(1, 1, one({1, 2}));
  ready->flush(true);
  const fs::path path = ready->segment_path();
  ready.reset();
  fs::rename(path, dir.path() / "x.deleted");
  EXPECT_EQ(load_segment(dir.path() / "x.deleted", not_stopped), nullptr);
  EXPECT_TRUE(logs.contains("Segment is marked as deleted, skipping"));
  fs::rename(dir.path() / "x.deleted", path);

  struct Case {
    std::string version;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"0.6.0", ""},
      {"0.6.0-rc.1", ""},
      {"0.6.0\n", "unexpected"},
      {"0.2.9", "Segment version(0.2.9) is not compatible with current version(0.6.0)"},
      {"0.6.1",
       "Data version 0.6.1 is newer than application version 0.6.0. Please upgrade the "
       "application. Compatibility is not guaranteed."},
      {"1.0.0", "Data version 1.0.0 is newer"},
  };
  for (const auto& c : cases) {
    write_all(path / "version.info", c.version);
    if (c.error.empty()) {
      auto s = load_segment(path, not_stopped);
      ASSERT_TRUE(s) << c.version;
      EXPECT_EQ(s->available_point_count(), 1u);
      EXPECT_EQ(read_all(path / "version.info"), "0.6.0");
    } else {
      auto e = error_of([&] { load_segment(path, not_stopped); });
      EXPECT_EQ(e.kind(), OperationError::Kind::kServiceError) << c.version;
      if (c.error != "unexpected") {
        EXPECT_EQ(e.description().rfind(c.error, 0), 0u) << e.description();
      }
    }
  }
}

TEST(SegmentConstruction, MigratesAFormat05State) {
  TempDir dir;
  auto s = build_segment(dir.path(), config_of(VectorStorageType::kMemory), true);
  s->upsert_point(7, 1, one({1, 2}));
  s->flush(true);
  const fs::path path = s->segment_path();
  s.reset();
  write_all(
      path / "segment.json",
      R"({"version":7,"config":{"vector_data":{"":{"size":2,"distance":"Dot","quantization_config":{"scalar":{"type":"int8"}},"extra":1}},)"
      R"("index":{"type":"plain","options":{}},"storage_type":{"type":"in_memory"},"payload_storage_type":{"type":"in_memory"}}})");
  write_all(path / "version.info", "0.5.2");
  auto loaded = load_segment(path, not_stopped);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version(), 7u);
  // No segment-wide quantization: the vector's own is dropped.
  EXPECT_FALSE(loaded->config().vector_data.at("").quantization_config);
  EXPECT_EQ(read_all(path / "version.info"), "0.6.0");
  EXPECT_EQ(read_all(path / "segment.json").substr(0, 13), R"({"version":7,)");
  EXPECT_EQ(loaded->available_point_count(), 1u);
  loaded.reset();
  // A broken 0.5 file fails naming what is missing and leaves the version file alone.
  write_all(path / "segment.json",
            R"({"version":7,"config":{"vector_data":{},"storage_type":{"type":"in_memory"}}})");
  write_all(path / "version.info", "0.5.0");
  auto e = error_of([&] { load_segment(path, not_stopped); });
  EXPECT_NE(e.description().find("Failed to read segment " + (path / "segment.json").string() +
                                 ". Error: missing field `index`"),
            std::string::npos)
      << e.description();
  EXPECT_EQ(read_all(path / "version.info"), "0.5.0");
}

TEST(SegmentConstruction, NamesAndKinds) {
  EXPECT_EQ(get_vector_storage_path("/s", ""), fs::path("/s/vector_storage"));
  EXPECT_EQ(get_vector_index_path("/s", "image"), fs::path("/s/vector_index-image"));
  EXPECT_EQ(vector_column_name("image"), "vector-image");
  TempDir dir;
  auto mmap = build_segment(dir.path(), config_of(VectorStorageType::kMmap), true);
  EXPECT_FALSE(mmap->appendable());
  auto chunked = build_segment(dir.path(), config_of(VectorStorageType::kChunkedMmap), true);
  EXPECT_TRUE(chunked->appendable());
  EXPECT_EQ(chunked->segment_type(), SegmentType::kPlain);
  SegmentConfig empty;
  auto none = build_segment(dir.path(), empty, true);
  EXPECT_TRUE(none->appendable());
  StopFlag stop{true};
  EXPECT_EQ(error_of([&] {
              create_segment(std::nullopt, dir.path() / "stopped",
                             config_of(VectorStorageType::kMemory), stop);
            }).display(),
            "Operation cancelled: process cancelled by service");
}

std::vector<std::string> archive_entries(const fs::path& p) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 10240), ARCHIVE_OK);
  std::vector<std::string> names;
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  archive_read_free(a);
  return names;
}

TEST(SegmentSnapshot, RoundTripGivesEqualSearchResults) {
  TempDir dir;
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "snapshots");
  for (auto type : {VectorStorageType::kMemory, VectorStorageType::kChunkedMmap}) {
    for (auto payload_type : {PayloadStorageType::kInMemory, PayloadStorageType::kOnDisk}) {
      auto s = build_segment(dir.path() / "segments", config_of(type, payload_type), true);
      for (uint64_t i = 0; i < 20; ++i) {
        s->upsert_point(i + 1, i, one({float(i % 7), float(i % 3)}));
        s->set_payload(i + 1, i, payload_of("i", i), nullptr);
      }
      s->delete_point(30, 5);
      const auto expected = search_all(*s);
      const fs::path archive = s->take_snapshot(dir.path() / "tmp", dir.path() / "snapshots");
      EXPECT_EQ(archive.filename(), s->segment_path().filename().string() + ".tar");
      const auto names = archive_entries(archive);
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.front(), "snapshot/");  // tar writes directories with a final slash
      EXPECT_EQ(names[names.size() - 2], "snapshot/files/segment.json");
      EXPECT_EQ(names.back(), "snapshot/files/version.info");
      s.reset();
      const std::string id = "restored-" + std::to_string(static_cast<int>(type)) +
                             std::to_string(static_cast<int>(payload_type));
      fs::rename(archive, dir.path() / "snapshots" / (id + ".tar"));
      restore_snapshot(dir.path() / "snapshots" / (id + ".tar"), id);
      EXPECT_FALSE(fs::exists(dir.path() / "snapshots" / id / "snapshot"));
      auto restored = load_segment(dir.path() / "snapshots" / id, not_stopped);
      ASSERT_TRUE(restored);
      EXPECT_EQ(search_all(*restored), expected);
      EXPECT_EQ(restored->available_point_count(), 19u);
      EXPECT_EQ(json::to_string(json::Value((*restored->payload_index()->borrow())->payload(3))),
                R"({"i":3})");
    }
  }
  auto s = build_segment(dir.path() / "segments", config_of(VectorStorageType::kMemory), true);
  EXPECT_EQ(
      error_of([&] { s->take_snapshot(dir.path() / "tmp", dir.path() / "absent"); }).description(),
      "the snapshot path \"" + (dir.path() / "absent").string() + "\" does not exist");
}

// A tar archive of the given entries: (name, type, content or link target).
void write_tar(const fs::path& path,
               const std::vector<std::tuple<std::string, unsigned, std::string>>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, type, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type == 0 ? AE_IFREG : type);
    archive_entry_set_perm(e, 0644);
    if (type == AE_IFLNK) {
      archive_entry_set_symlink(e, content.c_str());
    } else if (type == 1) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, content.c_str());
    } else if (type == 0) {
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    }
    archive_write_header(a, e);
    if (type == 0) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(SegmentSnapshot, UnpacksOnlyRegularFilesAndDirectories) {
  TempDir dir;
  write_all(dir.path() / "outside.txt", "secret");
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, unsigned, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"a parent step", {{"../escaped.txt", 0, "x"}}},
      {"an absolute path", {{(dir.path() / "abs.txt").string(), 0, "x"}}},
      {"a symbolic link",
       {{"snapshot/files/link", AE_IFLNK, (dir.path() / "outside.txt").string()}}},
      {"a link in the legacy form",
       {{"matrix.dat", AE_IFLNK, (dir.path() / "outside.txt").string()}}},
      {"a hard link", {{"deleted.dat", 1, (dir.path() / "outside.txt").string()}}},
  };
  for (const auto& c : cases) {
    const fs::path tar = dir.path() / "in.tar";
    write_tar(tar, c.entries);
    fs::remove_all(dir.path() / "seg");
    auto e = error_of([&] { restore_snapshot(tar, "seg"); });
    EXPECT_EQ(e.description().rfind("failed to unpack segment snapshot archive", 0), 0u)
        << c.name << ": " << e.description();
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "abs.txt")) << c.name;
    EXPECT_EQ(read_all(dir.path() / "outside.txt"), "secret");
  }
  // The segment id names a directory beside the archive and nothing else.
  for (const char* id : {"", ".", "..", "../seg", "a/b"}) {
    EXPECT_EQ(error_of([&] { restore_snapshot(dir.path() / "in.tar", id); })
                  .description()
                  .rfind("invalid segment id", 0),
              0u)
        << id;
  }
  // An archive of the older kind is unpacked as the segment itself.
  log::CapturedLogs logs;
  write_tar(dir.path() / "legacy.tar",
            {{"segment.json", 0, "{}"}, {"sub/", AE_IFDIR, ""}, {"sub/f", 0, "1"}});
  restore_snapshot(dir.path() / "legacy.tar", "legacy");
  EXPECT_EQ(read_all(dir.path() / "legacy/sub/f"), "1");
  EXPECT_TRUE(logs.contains(log::Level::info, "Attempt to restore legacy snapshot format"));
}

TEST(SegmentSnapshot, FileRoutines) {
  TempDir dir;
  fs::create_directories(dir.path() / "src/d");
  fs::create_directories(dir.path() / "dst/d");
  write_all(dir.path() / "src/d/a", "new");
  write_all(dir.path() / "src/f", "new f");
  write_all(dir.path() / "dst/d/b", "kept");
  write_all(dir.path() / "dst/f", "old f");
  snapshot_files::move_all(dir.path() / "src", dir.path() / "dst");
  EXPECT_EQ(read_all(dir.path() / "dst/d/a"), "new");
  EXPECT_EQ(read_all(dir.path() / "dst/d/b"), "kept");
  EXPECT_EQ(read_all(dir.path() / "dst/f"), "new f");
  EXPECT_EQ(
      error_of([&] {
        snapshot_files::move_all(dir.path() / "none", dir.path() / "dst");
      }).description(),
      "path \"" + (dir.path() / "none").string() + "\" is not a directory (or does not exist)");
  EXPECT_FALSE(snapshot_files::find_symlink(dir.path() / "dst"));
  fs::create_directory_symlink(dir.path() / "src", dir.path() / "dst/d/link");
  EXPECT_EQ(snapshot_files::find_symlink(dir.path() / "dst"), dir.path() / "dst/d/link");

  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, (dir.path() / "x.tar").c_str());
  auto e = error_of([&] {
    snapshot_files::append_file_relative_to_base(a, dir.path() / "dst", dir.path() / "src/f",
                                                 "snapshot/files");
  });
  EXPECT_EQ(
      e.description().rfind("failed to append \"" + (dir.path() / "src/f").string() +
                                "\" path to the archive: Service runtime error: failed to strip",
                            0),
      0u)
      << e.description();
  archive_write_free(a);
}

TEST(SegmentBuilder, MergesKeepTheNewestVersion) {
  for (auto [first_version, second_version] : {std::pair{5u, 7u}, std::pair{7u, 7u}}) {
    TempDir dir;
    auto a = build_segment(dir.path() / "a", config_of(VectorStorageType::kMemory), true);
    auto b = build_segment(dir.path() / "b", config_of(VectorStorageType::kChunkedMmap), true);
    a->upsert_point(1, 1, one({0, 1}));
    a->upsert_point(first_version, 42, one({1, 0}));
    a->set_payload(first_version, 42, payload_of("from", "a"), nullptr);
    b->upsert_point(2, 2, one({0.5f, 0.5f}));
    b->upsert_point(second_version, 42, one({0, 2}));
    b->set_payload(second_version, 42, payload_of("from", "b"), nullptr);
    a->create_field_index(8, *JsonPathV2::parse("from"),
                          PayloadFieldSchema(PayloadSchemaType::kKeyword));

    SegmentBuilder builder(dir.path() / "out", dir.path() / "tmp",
                           config_of(VectorStorageType::kChunkedMmap));
    fs::create_directories(dir.path() / "out");
    EXPECT_TRUE(builder.update_from(*a, not_stopped));
    EXPECT_TRUE(builder.update_from(*b, not_stopped));
    auto built = builder.build(brenix_common::CpuPermit::dummy(4), not_stopped);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->segment_path().parent_path(), dir.path() / "out");
    EXPECT_EQ(built->available_point_count(), 3u);
    EXPECT_EQ(built->version(), 8u);
    auto tracker = built->id_tracker()->borrow();
    const auto offset = *(*tracker)->internal_id(42);
    const bool newer_wins = second_version > first_version;
    // a's points take offsets 0-1, b's 2-3; the winner's offset holds 42.
    EXPECT_EQ(offset, newer_wins ? 3u : 1u);
    EXPECT_EQ((*tracker)->internal_version(offset), newer_wins ? second_version : first_version);
    auto storage = built->vector_data().at("").vector_storage->borrow();
    EXPECT_TRUE(storage->is_deleted_vector(newer_wins ? 1 : 3));  // the loser's vectors
    EXPECT_FALSE(storage->is_deleted_vector(offset));
    EXPECT_EQ(json::to_string(json::Value((*built->payload_index()->borrow())->payload(offset))),
              newer_wins ? R"({"from":"b"})" : R"({"from":"a"})");
    if (newer_wins) {
      EXPECT_TRUE((*built->payload_index()->borrow())->payload(1).empty());
    }
    EXPECT_EQ(built->info().index_schema.size(), 1u);
  }
}

// A merged segment with an HNSW index over memory-mapped links: built, saved, loaded again.
TEST(SegmentBuilder, BuildsAnHnswIndexThatLoadsAgain) {
  TempDir dir;
  SegmentConfig plain = config_of(VectorStorageType::kMemory);
  plain.vector_data[""].size = 8;
  auto a = build_segment(dir.path() / "a", plain, true);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (uint64_t id = 0; id < 600; ++id) {
    DenseVector v(8);
    for (auto& x : v) x = unit(rng);
    a->upsert_point(id + 1, id, one(v));
  }
  SegmentConfig indexed = plain;
  indexed.vector_data[""].storage_type = VectorStorageType::kMmap;
  HnswConfig h;
  h.full_scan_threshold = 1;  // kilobytes: 32 points of 8 floats
  h.on_disk = true;
  indexed.vector_data[""].index = Indexes::hnsw_with(h);
  SegmentBuilder builder(dir.path() / "out", dir.path() / "tmp", indexed);
  fs::create_directories(dir.path() / "out");
  ASSERT_TRUE(builder.update_from(*a, not_stopped));
  auto built = builder.build(brenix_common::CpuPermit::dummy(4), not_stopped);
  ASSERT_TRUE(built);
  const fs::path path = built->segment_path();
  auto search = [&](const Segment& s, bool exact) {
    SearchParams p;
    p.exact = exact;
    auto hits = s.search("", QueryVector(Vector(DenseVector{1, 0.5f, 0, -1, 0.2f, 0, 0, 1})),
                         WithPayload{}, WithVector{}, nullptr, 10, &p, not_stopped);
    std::vector<uint64_t> ids;
    for (auto& h : hits) ids.push_back(h.id.num());
    return ids;
  };
  {
    auto index = built->vector_data().at("").vector_index->borrow();
    EXPECT_EQ(index->kind(), VectorIndexEnum::Kind::kHnswMmap);
    ASSERT_EQ(index->files().size(), 2u);
    EXPECT_TRUE(fs::exists(index->files()[1]));
    EXPECT_EQ(index->indexed_vector_count(), 600u);
  }
  const auto exact = search(*built, true);
  ASSERT_EQ(exact.size(), 10u);
  EXPECT_EQ(search(*built, false), exact);
  built.reset();
  auto loaded = load_segment(path, not_stopped);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->vector_data().at("").vector_index->borrow()->kind(),
            VectorIndexEnum::Kind::kHnswMmap);
  EXPECT_EQ(search(*loaded, false), exact);
}

// A quantized copy made by the builder lies in the vector storage's directory, is loaded with the
// segment and goes into its snapshot.
TEST(SegmentBuilder, BuildsAQuantizedCopyThatLoadsAgain) {
  TempDir dir;
  auto a = build_segment(dir.path() / "a", config_of(VectorStorageType::kMemory), true);
  for (uint64_t id = 0; id < 20; ++id) {
    a->upsert_point(id + 1, id, one({static_cast<float>(id), 1.0f}));
  }
  SegmentConfig quantized = config_of(VectorStorageType::kChunkedMmap);
  quantized.vector_data[""].quantization_config = BinaryQuantizationConfig{};
  SegmentBuilder builder(dir.path() / "out", dir.path() / "tmp", quantized);
  fs::create_directories(dir.path() / "out");
  ASSERT_TRUE(builder.update_from(*a, not_stopped));
  auto built = builder.build(brenix_common::CpuPermit::dummy(2), not_stopped);
  ASSERT_TRUE(built);
  const fs::path path = built->segment_path();
  const fs::path storage_dir = get_vector_storage_path(path, "");
  ASSERT_TRUE(*built->vector_data().at("").quantized_vectors);
  const auto& copy = **built->vector_data().at("").quantized_vectors;
  EXPECT_EQ(copy.files()[0], storage_dir / "quantized.config.json");
  EXPECT_EQ(copy.config().vector_parameters.count, 20u);
  EXPECT_EQ(fs::file_size(storage_dir / "quantized.data"), 20u * 16);

  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "snapshots");
  const fs::path archive = built->take_snapshot(dir.path() / "tmp", dir.path() / "snapshots");
  const auto names = archive_entries(archive);
  for (const char* f : {"quantized.config.json", "quantized.data", "quantized.meta.json"}) {
    EXPECT_NE(
        std::find(names.begin(), names.end(), std::string("snapshot/files/vector_storage/") + f),
        names.end())
        << f;
  }
  built.reset();
  fs::rename(archive, dir.path() / "snapshots/restored.tar");
  restore_snapshot(dir.path() / "snapshots/restored.tar", "restored");
  for (const fs::path& p : {path, dir.path() / "snapshots/restored"}) {
    auto loaded = load_segment(p, not_stopped);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded->vector_data().at("").quantized_vectors);
    EXPECT_EQ((*loaded->vector_data().at("").quantized_vectors)->encoding().index(), 5u);
  }
}

TEST(SegmentBuilder, Refusals) {
  TempDir dir;
  SegmentConfig two = config_of(VectorStorageType::kMemory);
  two.vector_data["x"] = two.vector_data[""];
  auto source = build_segment(dir.path() / "a", config_of(VectorStorageType::kMemory), true);
  SegmentBuilder mismatch(dir.path() / "out", dir.path() / "tmp", two);
  EXPECT_EQ(
      error_of([&] { mismatch.update_from(*source, not_stopped); }).description(),
      "Self and other segments have different vector names count. Self count: 2, other count: 1");
  SegmentBuilder stopped(dir.path() / "out", dir.path() / "tmp",
                         config_of(VectorStorageType::kMemory));
  stopped.update_from(*source, not_stopped);
  // The destination directory does not exist: the move fails and the built files stay behind.
  EXPECT_EQ(error_of([&] {
              stopped.build(brenix_common::CpuPermit::dummy(1), not_stopped);
            }).description(),
            "IO Error: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(stopped.build_path()));
  StopFlag stop{true};
  source->create_field_index(1, *JsonPathV2::parse("k"),
                             PayloadFieldSchema(PayloadSchemaType::kInteger));
  SegmentBuilder with_field(dir.path() / "out", dir.path() / "tmp",
                            config_of(VectorStorageType::kMemory));
  with_field.update_from(*source, not_stopped);
  EXPECT_EQ(error_of([&] { with_field.build(brenix_common::CpuPermit::dummy(1), stop); }).display(),
            "Operation cancelled: process cancelled by service");
  EXPECT_FALSE(fs::exists(with_field.target_path()));
  EXPECT_EQ(SegmentBuilder::quantization_threads(0, 32), 8u);
  EXPECT_EQ(SegmentBuilder::quantization_threads(0, 64), 12u);
  EXPECT_EQ(SegmentBuilder::quantization_threads(0, 96), 16u);
  EXPECT_EQ(SegmentBuilder::quantization_threads(0, 6), 6u);
  EXPECT_EQ(SegmentBuilder::quantization_threads(3, 96), 3u);
}

}  // namespace segment_lifecycle_test
}  // namespace
}  // namespace quorva::segment
