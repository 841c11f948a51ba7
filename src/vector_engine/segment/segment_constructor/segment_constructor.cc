#include "vector_engine/segment/segment_constructor/segment_constructor.h"

#include <system_error>

#include "base/log/log.h"
#include "base/semver/semver.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/id_tracker/simple_id_tracker.h"

namespace quorva::segment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "segment::segment_constructor";

bool is_appendable(const SegmentConfig& config) {
  for (const auto& [name, v] : config.vector_data) {
    if (v.index.is_hnsw() || v.storage_type == VectorStorageType::kMmap) return false;
  }
  for (const auto& [name, v] : config.sparse_vector_data) {
    if (v.index.index_type != SparseIndexType::kMutableRam) return false;
  }
  return true;
}

}  // namespace

class SegmentFactory {
 public:
  static std::unique_ptr<Segment> create(std::optional<SeqNumberType> version,
                                         const fs::path& segment_path, const SegmentConfig& config,
                                         const StopFlag& stop) {
    std::vector<std::string> columns;
    for (const auto& [name, v] : config.vector_data) columns.push_back(vector_column_name(name));
    for (const auto& [name, v] : config.sparse_vector_data)
      columns.push_back(vector_column_name(name));
    DbHandle db;
    try {
      db = open_db(segment_path, columns);
    } catch (const RocksDbError& e) {
      throw OperationError::service_error("RocksDB open error: " + e.message());
    }
    auto payload_storage =
        config.payload_storage_type == PayloadStorageType::kInMemory
            ? make_shared_cell<PayloadStorageEnum>(SimplePayloadStorage::open(db))
            : make_shared_cell<PayloadStorageEnum>(OnDiskPayloadStorage::open(db));
    IdTrackerCell id_tracker =
        make_shared_cell<std::unique_ptr<IdTracker>>(SimpleIdTracker::open(db));
    const bool appendable = is_appendable(config);
    PayloadIndexCell payload_index =
        make_shared_cell<std::unique_ptr<StructPayloadIndex>>(StructPayloadIndex::open(
            payload_storage, id_tracker, segment_path / "payload_index", appendable));

    std::unique_ptr<Segment> s(new Segment());
    auto add_vector = [&](const std::string& name, VectorStorageCell storage,
                          const Indexes& index_config, std::optional<QuantizedVectors> quantized) {
      const size_t points = (*id_tracker->borrow())->total_point_count();
      const size_t vectors = storage->borrow()->total_vector_count();
      if (points != vectors) {
        log::debug(kTarget, "Mismatch of point and vector counts ({} != {}, storage: {})", points,
                   vectors, get_vector_storage_path(segment_path, name).string());
      }
      auto quantized_handle =
          std::make_shared<std::optional<QuantizedVectors>>(std::move(quantized));
      auto index =
          index_config.is_hnsw()
              ? make_shared_cell<VectorIndexEnum>(
                    HNSWIndex::open(get_vector_index_path(segment_path, name), id_tracker, storage,
                                    quantized_handle, payload_index, index_config.hnsw,
                                    index_config.hnsw.on_disk.value_or(false)))
              : make_shared_cell<VectorIndexEnum>(PlainIndex(id_tracker, storage, payload_index));
      check_process_stopped(stop);
      s->vector_data_[name] =
          VectorData{std::move(storage), std::move(index), std::move(quantized_handle)};
    };
    for (const auto& [name, v] : config.vector_data) {
      const fs::path storage_path = get_vector_storage_path(segment_path, name);
      VectorStorageCell storage;
      switch (v.storage_type) {
        case VectorStorageType::kMemory:
          storage =
              open_simple_vector_storage(db, vector_column_name(name), v.size, v.distance, stop);
          break;
        case VectorStorageType::kMmap:
          storage = open_memmap_vector_storage_with_async_io(storage_path, v.size, v.distance,
                                                             async_scorer_enabled());
          break;
        case VectorStorageType::kChunkedMmap:
          storage = open_appendable_memmap_vector_storage(storage_path, v.size, v.distance, stop);
          break;
      }
      std::optional<QuantizedVectors> quantized;
      if (v.quantization_config && QuantizedVectors::config_exists(storage_path)) {
        quantized = QuantizedVectors::load(*storage->borrow(), storage_path);
      }
      add_vector(name, std::move(storage), v.index, std::move(quantized));
    }
    for (const auto& [name, v] : config.sparse_vector_data) {
      VectorStorageCell storage =
          open_simple_sparse_vector_storage(db, vector_column_name(name), stop);
      const fs::path index_path = get_vector_index_path(segment_path, name);
      auto index =
          v.index.index_type == SparseIndexType::kMmap
              ? make_shared_cell<VectorIndexEnum>(SparseVectorIndex<InvertedIndexMmap>::open(
                    v.index, id_tracker, storage, payload_index, index_path, stop))
              : make_shared_cell<VectorIndexEnum>(SparseVectorIndex<InvertedIndexRam>::open(
                    v.index, id_tracker, storage, payload_index, index_path, stop));
      check_process_stopped(stop);
      s->vector_data_[name] = VectorData{std::move(storage), std::move(index),
                                         std::make_shared<std::optional<QuantizedVectors>>()};
    }
    s->version_ = version;
    s->persisted_version_->version = version;
    s->segment_path_ = segment_path;
    s->id_tracker_ = std::move(id_tracker);
    s->payload_index_ = std::move(payload_index);
    s->config_ = config;
    s->database_ = std::move(db);
    s->appendable_ = appendable;
    s->segment_type_ = config.is_any_vector_indexed() ? SegmentType::kIndexed : SegmentType::kPlain;
    return s;
  }

  static std::unique_ptr<Segment> assemble(SegmentParts parts) {
    std::unique_ptr<Segment> s(new Segment());
    s->version_ = parts.version;
    s->persisted_version_->version = parts.version;
    s->segment_path_ = std::move(parts.segment_path);
    s->id_tracker_ = std::move(parts.id_tracker);
    s->vector_data_ = std::move(parts.vector_data);
    s->payload_index_ = std::move(parts.payload_index);
    s->config_ = std::move(parts.config);
    s->database_ = std::move(parts.database);
    s->appendable_ = parts.appendable;
    s->segment_type_ = parts.segment_type;
    return s;
  }
};

std::unique_ptr<Segment> assemble_segment(SegmentParts parts) {
  return SegmentFactory::assemble(std::move(parts));
}

std::unique_ptr<Segment> create_segment(std::optional<SeqNumberType> version,
                                        const fs::path& segment_path, const SegmentConfig& config,
                                        const StopFlag& stop) {
  return SegmentFactory::create(version, segment_path, config, stop);
}

std::unique_ptr<Segment> load_segment(const fs::path& path, const StopFlag& stop) {
  if (path.extension() == ".deleted") {
    log::warn(kTarget, "Segment is marked as deleted, skipping: {}", path.string());
    return nullptr;
  }
  if (!SegmentVersion::check_exists(path)) {
    log::warn(kTarget, "Segment version file not found, skipping: {}", path.string());
    return nullptr;
  }
  const std::string text = convert_errors([&] { return SegmentVersion::load(path); });
  const semver::Version stored = convert_errors([&] { return semver::Version::parse(text); });
  const semver::Version app = semver::Version::parse(SegmentVersion::current());
  if (stored != app) {
    log::info(kTarget, "Migrating segment {} -> {}", stored.to_string(), app.to_string());
    if (stored > app) {
      throw OperationError::service_error(
          "Data version " + stored.to_string() + " is newer than application version " +
          app.to_string() + ". Please upgrade the application. Compatibility is not guaranteed.");
    }
    if (stored.major == 0 && stored.minor <= 2) {
      throw OperationError::service_error("Segment version(" + stored.to_string() +
                                          ") is not compatible with current version(" +
                                          app.to_string() + ")");
    }
    if (stored.major == 0 && stored.minor == 3) {
      save_state(load_segment_state_v3(path), path);
    } else if (stored.major == 0 && (stored.minor == 4 || stored.minor == 5)) {
      save_state(load_segment_state_v5(path), path);
    }
    convert_errors([&] { SegmentVersion::save(path); });
  }
  const SegmentState state = load_state(path);
  return create_segment(state.version, path, state.config, stop);
}

std::unique_ptr<Segment> build_segment(const fs::path& parent, const SegmentConfig& config,
                                       bool ready) {
  const fs::path path = parent / Uuid::new_v4().to_string();
  convert_errors([&] { fs::create_directories(path); });
  static const StopFlag never{false};
  auto segment = create_segment(std::nullopt, path, config, never);
  try {
    segment->save_current_state();
    if (ready) convert_errors([&] { SegmentVersion::save(path); });
  } catch (...) {
    segment.reset();
    throw;
  }
  return segment;
}

}  // namespace quorva::segment
