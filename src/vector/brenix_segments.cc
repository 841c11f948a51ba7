#include "vector/brenix_segments.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "value/base64.h"
#include "vector/metrics.h"
#include "vector_engine/segment/segment/snapshot.h"
#include "vector_engine/segment/segment_constructor/segment_builder.h"
#include "vector_engine/segment/segment_constructor/segment_constructor.h"

namespace quorva::vector {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vector::brenix_segments";

segment::StopFlag& not_stopped() {
  static segment::StopFlag flag{false};
  return flag;
}

const std::string& vector_name() {
  static const std::string name(kDefaultVectorName);
  return name;
}

// Runs `f`, handing every engine, file or store failure on as the server's error type.
template <typename F>
decltype(auto) system_errors(F&& f) {
  try {
    return f();
  } catch (const errors::Error&) {
    throw;
  } catch (segment::OperationError& e) {
    throw errors::Error(std::move(e));
  } catch (const std::exception& e) {
    throw errors::Error(std::string(e.what()));
  }
}

[[noreturn]] void condition_failed(std::string_view condition) {
  throw errors::Error(fmt::format("Condition failed: `{}`", condition));
}

segment::NamedVectors named(std::vector<float> v) {
  segment::NamedVectors n;
  n.insert(vector_name(), segment::CowVector(segment::Vector(segment::DenseVector(std::move(v)))));
  return n;
}

segment::JsonPathV2 json_path(std::string_view text) {
  auto p = segment::JsonPathV2::parse(text);
  if (!p) throw errors::Error(fmt::format("Unable to parse to JsonPath: {}", text));
  return std::move(*p);
}

segment::JsonPathV2 encode_user_field_path(const value::FieldPath& path) {
  return json_path(path.to_string());
}

// The memory tracker behind a shared tracker cell; anything else is a programming error.
VectorMemoryIdTracker& memory_tracker(segment::IdTracker& tracker) {
  auto* t = dynamic_cast<VectorMemoryIdTracker*>(&tracker);
  if (t == nullptr) QUORVA_PANIC("the segment's id tracker is not a VectorMemoryIdTracker");
  return *t;
}

// A directory of its own under the system's temporary directory, removed with everything in it.
class FreshTempDir {
 public:
  FreshTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-vector-build-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw errors::Error(fmt::format("failed to create a temporary directory {}: {}", tmpl,
                                      std::error_code(errno, std::generic_category()).message()));
    }
    path_ = tmpl;
  }
  FreshTempDir(const FreshTempDir&) = delete;
  // A segment snapshot removes its working directory in here from a thread of its own, which can
  // make one pass fail on an entry that vanished under it: the next pass finds the rest.
  ~FreshTempDir() {
    std::error_code ec;
    for (int attempt = 0; attempt < 5; ++attempt) {
      fs::remove_all(path_, ec);
      if (!ec) return;
    }
    log::warn(kTarget, "Failed to remove {}: {}", path_.string(), ec.message());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether the segment holds a live point of that id.
bool is_live(const segment::Segment& segment, const segment::ExtendedPointId& point) {
  auto tracker = segment.id_tracker()->borrow();
  const auto offset = (*tracker)->internal_id(point);
  return offset && !(*tracker)->is_deleted_point(*offset);
}

// The commit timestamp a point's payload carries, or none.
std::optional<uint64_t> payload_ts(const segment::Segment& segment, PointOffsetType offset) {
  const segment::Payload payload = (*segment.payload_index()->borrow())->payload(offset);
  const json::Value* ts = payload.find("_ts");
  if (ts == nullptr || !ts->is_string()) return std::nullopt;
  try {
    return decode_payload_ts(ts->as_string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view to_string(BrenixVectorIndexType type) {
  return type == BrenixVectorIndexType::HNSW ? "HNSW" : "Plain";
}

std::string UntarredVectorDiskSegmentPaths::debug_string() const {
  return fmt::format(
      "UntarredVectorDiskSegmentPaths {{ segment_dir: \"{}\", uuids: \"{}\", deleted_bitset: "
      "\"{}\" }}",
      segment_dir.string(), uuids.string(), deleted_bitset.string());
}

segment::SegmentConfig segment_config(uint32_t dimension, bool appendable,
                                      uint64_t max_indexing_threads) {
  segment::SegmentConfig c;
  segment::VectorDataConfig v;
  v.size = dimension;
  v.distance = segment::Distance::kCosine;
  if (appendable) {
    v.storage_type = segment::VectorStorageType::kChunkedMmap;
    v.index = segment::Indexes::plain();
  } else {
    v.storage_type = segment::VectorStorageType::kMmap;
    segment::HnswConfig h;
    h.m = 16;
    h.ef_construct = 100;
    h.full_scan_threshold = 20000;
    h.max_indexing_threads = max_indexing_threads;
    h.on_disk = true;
    h.payload_m = std::nullopt;
    v.index = segment::Indexes::hnsw_with(h);
  }
  c.vector_data[vector_name()] = v;
  c.payload_storage_type = segment::PayloadStorageType::kOnDisk;
  return c;
}

segment::DbHandle open_db(const fs::path& segment_dir, const std::string& extra_column,
                          bool read_only) {
  return system_errors([&] {
    if (!read_only) return segment::open_db(segment_dir, {extra_column});
    segment::DbHandle db = segment::open_db_read_only_with_existing_cf(segment_dir);
    std::shared_lock lock(db->lock());
    for (std::string_view cf : {segment::kDbPayloadCf, segment::kDbMappingCf,
                                segment::kDbVersionsCf, std::string_view(extra_column)}) {
      if (db->cf(cf) == nullptr) {
        throw errors::Error(
            fmt::format("RocksDB cf_handle error: Cannot find column family {}", cf));
      }
    }
    return db;
  });
}

std::unique_ptr<segment::Segment> create_mutable_segment(const fs::path& dir,
                                                         segment::IdTrackerCell tracker,
                                                         uint32_t dimension,
                                                         const segment::SegmentConfig& config) {
  return system_errors([&] {
    fs::create_directories(dir);
    segment::DbHandle db = open_db(dir, segment::vector_column_name(vector_name()), false);
    auto payload_storage = segment::make_shared_cell<segment::PayloadStorageEnum>(
        segment::OnDiskPayloadStorage::open(db));
    segment::PayloadIndexCell payload_index =
        segment::make_shared_cell<std::unique_ptr<segment::StructPayloadIndex>>(
            segment::StructPayloadIndex::open(payload_storage, tracker, dir / "payload_index",
                                              true));
    segment::VectorStorageCell storage = segment::open_appendable_memmap_vector_storage(
        segment::get_vector_storage_path(dir, vector_name()), dimension, segment::Distance::kCosine,
        not_stopped());
    const size_t point_count = (*tracker->borrow())->total_point_count();
    const size_t vector_count = storage->borrow()->total_vector_count();
    if (point_count != vector_count) condition_failed("point_count == vector_count");
    auto index = segment::make_shared_cell<segment::VectorIndexEnum>(
        segment::PlainIndex(tracker, storage, payload_index));

    segment::SegmentParts parts;
    parts.segment_path = dir;
    parts.segment_type = segment::SegmentType::kPlain;
    parts.config = config;
    parts.id_tracker = std::move(tracker);
    parts.vector_data[vector_name()] =
        segment::VectorData{std::move(storage), std::move(index),
                            std::make_shared<std::optional<segment::QuantizedVectors>>()};
    parts.payload_index = std::move(payload_index);
    parts.database = std::move(db);
    parts.appendable = true;
    auto segment = segment::assemble_segment(std::move(parts));
    segment->save_current_state();
    segment::SegmentVersion::save(dir);
    return segment;
  });
}

// Every operation carries number 1: the engine stores it as the point's version, and the memory
// tracker accepts no other.
constexpr segment::SeqNumberType kBuildOp = 1;

struct VectorSegmentBuilder::State {
  const BrenixSchema& schema;
  PreviousVectorSegmentsDeleter& previous;
  uint64_t threads;
  StatusTimer memory_timer;
  FreshTempDir tmp;
  segment::IdTrackerCell tracker;
  std::unique_ptr<segment::Segment> memory_segment;

  State(const BrenixSchema& s, PreviousVectorSegmentsDeleter& p)
      : schema(s),
        previous(p),
        threads(common::knobs::VECTOR_INDEX_THREADS.get()),
        memory_timer(brenix_segment_memory_build_timer()),
        tracker(segment::make_shared_cell<std::unique_ptr<segment::IdTracker>>(
            std::make_unique<VectorMemoryIdTracker>())) {
    memory_segment = create_mutable_segment(tmp.path() / "memory", tracker, schema.dimension(),
                                            segment_config(schema.dimension(), true, threads));
  }
};

VectorSegmentBuilder::VectorSegmentBuilder(const BrenixSchema& schema,
                                           PreviousVectorSegmentsDeleter& previous)
    : state_(std::make_unique<State>(schema, previous)) {}

VectorSegmentBuilder::~VectorSegmentBuilder() = default;

void VectorSegmentBuilder::add(const common::persistence::DocumentLogEntry& entry) {
  State& st = *state_;
  system_errors([&] {
    const segment::ExtendedPointId point = point_id(entry.id.internal_id());
    std::optional<BrenixDocument> doc;
    if (entry.value) doc = st.schema.index(*entry.value);
    if (doc) {
      // A point deleted earlier in this flush (its document had lost its vector) keeps its
      // offset: the new revision takes that place again and makes it live.
      const bool revive = !is_live(*st.memory_segment, point) &&
                          (*st.tracker->borrow())->internal_id(point).has_value();
      st.memory_segment->upsert_point(kBuildOp, point, named(doc->vector));
      if (revive) memory_tracker(**st.tracker->borrow_mut()).revive(point);
      const json::Value payload = doc->encode_payload(entry.ts.nanos());
      st.memory_segment->set_payload(kBuildOp, point, payload.as_object(), nullptr);
    } else {
      if (entry.value) log::trace(kTarget, "Skipping an invalid doc: {}", point.to_string());
      // A document without a usable vector leaves the index as a deleted one does: an earlier
      // revision of it in this flush must not ship.
      const bool removed =
          is_live(*st.memory_segment, point) && st.memory_segment->delete_point(kBuildOp, point);
      if (!entry.value) {
        if (removed) {
          log::trace(kTarget, "Delete a point");
        } else {
          log::trace(kTarget, "Point was neither added nor deleted!");
        }
      }
    }
    st.previous.maybe_delete_brenix(point);
  });
}

std::optional<VectorDiskSegmentValues> VectorSegmentBuilder::finish(
    const fs::path& index_path, uint64_t full_scan_threshold_kb) {
  State& st = *state_;
  const BrenixSchema& schema = st.schema;
  segment::Segment* memory_segment = st.memory_segment.get();
  system_errors([&] {
    for (const value::FieldPath& field : schema.filter_fields()) {
      memory_segment->create_field_index(
          kBuildOp, encode_user_field_path(field),
          segment::PayloadFieldSchema(segment::PayloadSchemaType::kKeyword));
    }
  });
  st.memory_timer.finish();

  const size_t available = memory_segment->available_point_count();
  if (available == 0) {
    log::debug(kTarget, "Skipping an empty vector index for {}", index_path.string());
    return std::nullopt;
  }
  log::debug(kTarget, "Building segment with total vectors {}", available);
  const uint64_t total = memory_segment->total_point_count();
  const uint64_t kb = total * schema.dimension() / 256;
  const BrenixVectorIndexType type =
      kb < full_scan_threshold_kb ? BrenixVectorIndexType::Plain : BrenixVectorIndexType::HNSW;
  StatusTimer disk_timer = brenix_segment_disk_build_timer(type == BrenixVectorIndexType::HNSW);
  VectorDiskSegmentValues values;
  if (type == BrenixVectorIndexType::Plain) {
    const auto num_vectors = static_cast<uint32_t>(total);
    const auto num_deleted = static_cast<uint32_t>(memory_segment->deleted_point_count());
    if (num_deleted + static_cast<uint32_t>(available) != num_vectors) {
      condition_failed(
          "num_deleted + memory_segment.available_point_count() as u32 == num_vectors");
    }
    // The snapshot's scratch space goes with the index directory, as the graph build's does: the
    // snapshot clears it from a thread of its own, which must not race the removal of `tmp`.
    const fs::path indexing = index_path / "indexing";
    system_errors([&] { fs::create_directories(indexing); });
    values.paths = snapshot_segment(st.tracker, *memory_segment, indexing, index_path);
    values.num_vectors = num_vectors;
    values.num_deleted = num_deleted;
  } else {
    const fs::path indexing = index_path / "indexing";
    const fs::path disk = index_path / "disk";
    system_errors([&] {
      fs::create_directories(indexing);
      fs::create_directories(disk);
    });
    values = build_disk_segment(*memory_segment, indexing, disk,
                                segment_config(schema.dimension(), false, st.threads));
  }
  disk_timer.finish();
  log::debug(kTarget, "Built a {} vector index for {}", to_string(type), index_path.string());
  return values;
}

std::optional<VectorDiskSegmentValues> build_disk_index(
    const BrenixSchema& schema, const fs::path& index_path,
    const std::vector<common::persistence::DocumentLogEntry>& entries,
    PreviousVectorSegmentsDeleter& previous, uint64_t full_scan_threshold_kb) {
  VectorSegmentBuilder builder(schema, previous);
  for (const common::persistence::DocumentLogEntry& entry : entries) builder.add(entry);
  return builder.finish(index_path, full_scan_threshold_kb);
}

VectorDiskSegmentValues build_disk_segment(segment::Segment& segment, const fs::path& tmp_dir,
                                           const fs::path& output_dir,
                                           const segment::SegmentConfig& config) {
  return merge_disk_segments({{std::nullopt, &segment}}, tmp_dir, output_dir, config);
}

VectorDiskSegmentValues merge_disk_segments(
    const std::vector<std::pair<std::optional<UntarredVectorDiskSegmentPaths>, segment::Segment*>>&
        segments,
    const fs::path& tmp_dir, const fs::path& output_dir, const segment::SegmentConfig& config) {
  return system_errors([&] {
    const fs::path merged = tmp_dir / "merged_segment";
    const fs::path merged_tmp = tmp_dir / "merged_segment_tmp";
    const fs::path snapshot_tmp = tmp_dir / "snapshot_tmp";
    for (const fs::path& d : {merged, merged_tmp, snapshot_tmp}) fs::create_directory(d);

    // Copies of one document in several segments (left by flushes that missed a replaced
    // revision): keep the newest, drop the rest before anything is copied.
    struct Copy {
      size_t segment;
      PointOffsetType offset;
    };
    std::vector<std::pair<segment::Uuid, std::vector<Copy>>> groups;
    absl::flat_hash_map<common::id_tracker::QuorvaId, size_t> group_of;
    for (size_t i = 0; i < segments.size(); ++i) {
      auto tracker = segments[i].second->id_tracker()->borrow();
      for (PointOffsetType offset : (*tracker)->iter_ids()) {
        const auto id = (*tracker)->external_id(offset);
        if (!id || id->is_num()) {
          throw errors::Error(fmt::format("Segment point {} has no external UUID", offset));
        }
        auto [it, inserted] = group_of.try_emplace(id->uuid().bytes, groups.size());
        if (inserted) groups.push_back({id->uuid(), {}});
        groups[it->second].second.push_back({i, offset});
      }
    }
    uint64_t deduped = 0;
    for (const auto& [uuid, copies] : groups) {
      if (copies.size() < 2) continue;
      size_t keep = 0;
      uint64_t keep_ts = 0;
      for (size_t c = 0; c < copies.size(); ++c) {
        const auto ts = payload_ts(*segments[copies[c].segment].second, copies[c].offset);
        if (!ts) throw errors::Error("Missing _ts field");
        if (c == 0 || *ts > keep_ts) {
          keep = c;
          keep_ts = *ts;
        }
      }
      for (size_t c = 0; c < copies.size(); ++c) {
        if (c == keep) continue;
        (*segments[copies[c].segment].second->id_tracker()->borrow_mut())->drop(uuid);
        ++deduped;
      }
      log::info(kTarget,
                "Resolved duplicate vector document {} present in {} segments; kept the newest "
                "copy and deleted {} stale copies. This indicates segments poisoned by a past "
                "flusher bug.",
                uuid.to_string(), copies.size(), copies.size() - 1);
    }
    if (deduped > 0) metrics::log_counter(*VECTOR_COMPACTION_DEDUPED_DOCUMENTS_TOTAL, deduped);

    segment::SegmentBuilder builder(merged, merged_tmp, config);
    for (const auto& [paths, source] : segments) {
      log::info(kTarget, "Updating new segment with segment from paths {}",
                paths ? paths->debug_string() : std::string("None"));
      builder.update_from(*source, not_stopped());
      if (builder.segment()->deleted_point_count() != 0) {
        condition_failed("segment.id_tracker.borrow().deleted_point_count() == 0");
      }
    }
    uint32_t threads = 1;
    if (auto it = config.vector_data.find(vector_name());
        it != config.vector_data.end() && it->second.index.is_hnsw()) {
      threads =
          static_cast<uint32_t>(std::max<uint64_t>(1, it->second.index.hnsw.max_indexing_threads));
    }
    std::unique_ptr<segment::Segment> built =
        builder.build(brenix_common::CpuPermit::dummy(threads), not_stopped());

    // The built segment's offsets as the id tracker file and deleted bitset that ship with it.
    segment::IdTrackerCell memory = segment::make_shared_cell<std::unique_ptr<segment::IdTracker>>(
        std::make_unique<VectorMemoryIdTracker>());
    size_t total = 0;
    {
      auto built_tracker = built->id_tracker()->borrow();
      if ((*built_tracker)->deleted_point_count() != 0) {
        condition_failed("borrowed_tracker.deleted_point_count() == 0");
      }
      auto memory_tracker = memory->borrow_mut();
      total = (*built_tracker)->total_point_count();
      for (size_t o = 0; o < total; ++o) {
        const auto offset = static_cast<PointOffsetType>(o);
        const auto id = (*built_tracker)->external_id(offset);
        if (!id) QUORVA_PANIC("Missing external id!");
        (*memory_tracker)->set_link(*id, offset);
      }
      if ((*memory_tracker)->total_point_count() != total) {
        condition_failed(
            "memory_tracker.total_point_count() == borrowed_tracker.total_point_count()");
      }
      const size_t vector_count =
          built->vector_data().at(vector_name()).vector_storage->borrow()->total_vector_count();
      if (vector_count != total) condition_failed("vector_count == total_point_count");
      if ((*memory_tracker)->deleted_point_count() != 0) condition_failed("num_deleted == 0");
    }
    VectorDiskSegmentValues values;
    values.paths = snapshot_segment(memory, *built, snapshot_tmp, output_dir);
    values.num_vectors = static_cast<uint32_t>(total);
    values.num_deleted = 0;
    return values;
  });
}

VectorDiskSegmentValues merge_disk_segments_hnsw(
    const std::vector<std::pair<std::optional<UntarredVectorDiskSegmentPaths>, segment::Segment*>>&
        segments,
    uint32_t dimension, const fs::path& tmp_dir, const fs::path& output_dir) {
  return merge_disk_segments(segments, tmp_dir, output_dir, segment_config(dimension, false, 4));
}

VectorSegmentSnapshotPaths snapshot_segment(const segment::IdTrackerCell& tracker,
                                            segment::Segment& segment, const fs::path& tmp_dir,
                                            const fs::path& output_dir) {
  return system_errors([&] {
    VectorSegmentSnapshotPaths paths;
    paths.segment = segment.take_snapshot(tmp_dir, output_dir);
    auto borrowed = tracker->borrow_mut();
    VectorMemoryIdTracker& t = memory_tracker(**borrowed);
    // Both files are written to a temporary file, synced and renamed into place.
    paths.uuids = output_dir / "uuids.table";
    t.ids().write_id_tracker_to_path(paths.uuids);
    paths.deleted_bitset = output_dir / "deleted.bitset";
    t.deleted_bitset().write_to_path(paths.deleted_bitset);
    return paths;
  });
}

std::unique_ptr<segment::Segment> load_disk_segment(UntarredVectorDiskSegmentPaths paths) {
  return system_errors([&] {
    const fs::path& dir = paths.segment_dir;
    if (!segment::SegmentVersion::check_exists(dir)) {
      throw errors::Error(fmt::format("Missing segment version for {}", dir.string()));
    }
    if (segment::SegmentVersion::load(dir) != segment::SegmentVersion::current()) {
      condition_failed("stored_version == app_version");
    }
    const segment::SegmentState state = segment::load_state(dir);
    const segment::VectorDataConfig& config =
        segment::get_vector_config_or_error(vector_name(), state.config);

    segment::DbHandle db = open_db(dir, segment::vector_column_name(vector_name()), true);
    auto payload_storage = segment::make_shared_cell<segment::PayloadStorageEnum>(
        segment::OnDiskPayloadStorage::open(db));
    segment::IdTrackerCell tracker = segment::make_shared_cell<std::unique_ptr<segment::IdTracker>>(
        VectorStaticIdTracker::load(paths.uuids, paths.deleted_bitset));
    segment::PayloadIndexCell payload_index =
        segment::make_shared_cell<std::unique_ptr<segment::StructPayloadIndex>>(
            segment::StructPayloadIndex::open_read_only(payload_storage, tracker,
                                                        dir / "payload_index"));

    const fs::path storage_path = segment::get_vector_storage_path(dir, vector_name());
    segment::VectorStorageCell storage;
    switch (config.storage_type) {
      case segment::VectorStorageType::kMemory:
        throw errors::Error("VectorStorageType::Memory is unsupported");
      case segment::VectorStorageType::kMmap:
        storage = segment::open_memmap_vector_storage(storage_path, config.size, config.distance);
        break;
      case segment::VectorStorageType::kChunkedMmap:
        storage = segment::open_appendable_memmap_vector_storage(storage_path, config.size,
                                                                 config.distance, not_stopped());
        break;
    }
    const size_t vector_count = storage->borrow()->total_vector_count();
    const size_t point_count = (*tracker->borrow())->total_point_count();
    if (vector_count != point_count) condition_failed("vector_count == point_count");

    auto quantized = std::make_shared<std::optional<segment::QuantizedVectors>>();
    segment::VectorIndexCell index;
    if (config.index.is_hnsw()) {
      if (!config.index.hnsw.on_disk.value_or(false)) {
        throw errors::Error("HNSW indexes are only supported when they're written to disk!");
      }
      index = segment::make_shared_cell<segment::VectorIndexEnum>(
          segment::HNSWIndex::open(segment::get_vector_index_path(dir, vector_name()), tracker,
                                   storage, quantized, payload_index, config.index.hnsw, true));
    } else {
      index = segment::make_shared_cell<segment::VectorIndexEnum>(
          segment::PlainIndex(tracker, storage, payload_index));
    }

    segment::SegmentParts parts;
    parts.version = state.version;
    parts.segment_path = dir;
    parts.segment_type = state.config.is_any_vector_indexed() ? segment::SegmentType::kIndexed
                                                              : segment::SegmentType::kPlain;
    parts.config = state.config;
    parts.id_tracker = std::move(tracker);
    parts.vector_data[vector_name()] =
        segment::VectorData{std::move(storage), std::move(index), std::move(quantized)};
    parts.payload_index = std::move(payload_index);
    parts.database = std::move(db);
    parts.appendable = false;
    return segment::assemble_segment(std::move(parts));
  });
}

void restore_segment_from_tar(const fs::path& archive) {
  system_errors([&] { segment::restore_snapshot(archive, archive.stem().string()); });
}

segment::ExtendedPointId point_id(const value::InternalId& id) {
  segment::Uuid u;
  u.bytes = id.bytes();
  return segment::ExtendedPointId(u);
}

std::vector<VectorSearchQueryResult> search_segment(const segment::Segment& segment,
                                                    const CompiledVectorSearch& query,
                                                    uint32_t overfetch_delta,
                                                    uint64_t slow_query_ms, bool exact) {
  std::vector<segment::Condition> should;
  for (const auto& [path, condition] : query.filter_conditions) {
    segment::FieldCondition f;
    f.key = encode_user_field_path(path);
    if (const auto* eq = std::get_if<CompiledVectorFilter::Eq>(&condition.v)) {
      f.match = segment::Match::keyword(value::base64::encode_urlsafe(eq->value));
    } else {
      std::vector<std::string> keys;
      for (const FilterBytes& b : std::get<CompiledVectorFilter::In>(condition.v).values) {
        std::string k = value::base64::encode_urlsafe(b);
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
      }
      f.match = segment::Match::any(segment::ValueSet::keywords(std::move(keys)));
    }
    should.push_back(segment::Condition::make_field(std::move(f)));
  }
  segment::Filter filter;
  filter.should = std::move(should);
  segment::WithPayload with_payload;
  with_payload.include_payload = true;
  with_payload.selector =
      segment::PayloadSelector{segment::PayloadSelector::Kind::kInclude, {json_path("_ts")}};
  segment::SearchParams params;
  params.exact = exact;
  const auto started = std::chrono::steady_clock::now();
  const auto hits = segment.search(
      vector_name(), segment::QueryVector(segment::Vector(segment::DenseVector(query.vector))),
      with_payload, segment::WithVector{}, filter.should->empty() ? nullptr : &filter,
      size_t(query.limit) + overfetch_delta, &params, not_stopped());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  if (static_cast<uint64_t>(ms) > slow_query_ms) {
    log::warn(kTarget, "Slow brenix query, duration: {}ms, segment telemetry: {} points", ms,
              segment.total_point_count());
  }
  std::vector<VectorSearchQueryResult> out;
  out.reserve(hits.size());
  for (const segment::ScoredPoint& hit : hits) {
    if (hit.id.is_num()) {
      throw errors::Error(fmt::format("Received non-UUID ID from brenix: {}", hit.id.debug()));
    }
    if (!hit.payload) {
      throw errors::Error(fmt::format("Received no payload from brenix: {}", hit.id.debug()));
    }
    const json::Value* ts = hit.payload->find("_ts");
    if (ts == nullptr || !ts->is_string()) {
      throw errors::Error(fmt::format("Invalid timestamp from brenix: {}", hit.id.debug()));
    }
    out.push_back({hit.score, value::InternalId(hit.id.uuid().bytes),
                   sync_types::Timestamp::from_u64(decode_payload_ts(ts->as_string()))});
  }
  return out;
}

}  // namespace quorva::vector
