#include "vector_engine/segment/segment_constructor/segment_builder.h"

#include <system_error>

#include "base/log/log.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/segment/segment_constructor/segment_constructor.h"

namespace quorva::segment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "segment::segment_constructor::segment_builder";

[[noreturn]] void not_found() {
  throw OperationError::service_error("Segment building error: created segment not found");
}

}  // namespace

SegmentBuilder::SegmentBuilder(const fs::path& destination_parent, const fs::path& temp_dir,
                               const SegmentConfig& config) {
  built_segment_ = build_segment(temp_dir, config, true);
  build_path_ = built_segment_->segment_path();
  target_path_ = destination_parent / build_path_.filename();
}

size_t SegmentBuilder::quantization_threads(uint64_t max_indexing_threads, size_t cpus) {
  if (max_indexing_threads != 0) return static_cast<size_t>(max_indexing_threads);
  if (cpus == 0) return 1;
  if (cpus < 8) return cpus;
  if (cpus <= 48) return 8;
  if (cpus <= 64) return 12;
  return 16;
}

bool SegmentBuilder::update_from(const Segment& source, const StopFlag& stop) {
  if (!built_segment_) not_found();
  Segment& target = *built_segment_;
  target.raise_version(std::max(target.version().value_or(0), source.version().value_or(0)));
  if (!target.version() && source.version()) target.raise_version(*source.version());

  auto src_tracker = source.id_tracker()->borrow();
  std::map<std::string, BorrowCell<VectorStorageEnum>::Ref> src_storages;
  for (const auto& [name, data] : source.vector_data())
    src_storages.emplace(name, data.vector_storage->borrow());
  auto src_payload = source.payload_index()->borrow();
  auto dst_tracker = target.id_tracker()->borrow_mut();
  std::map<std::string, BorrowCell<VectorStorageEnum>::RefMut> dst_storages;
  for (const auto& [name, data] : target.vector_data())
    dst_storages.emplace(name, data.vector_storage->borrow_mut());
  auto dst_payload = target.payload_index()->borrow_mut();

  if (src_storages.size() != dst_storages.size()) {
    throw OperationError::service_error(
        "Self and other segments have different vector names count. Self count: " +
        std::to_string(dst_storages.size()) +
        ", other count: " + std::to_string(src_storages.size()));
  }
  const std::vector<PointOffsetType> live = (*src_tracker)->iter_ids();
  std::optional<OffsetRange> range;
  for (auto& [name, storage] : dst_storages) {
    check_process_stopped(stop);
    auto it = src_storages.find(name);
    if (it == src_storages.end()) {
      throw OperationError::service_error(
          "Cannot update from other segment because if missing vector name " + name);
    }
    const OffsetRange r = storage->update_from(*it->second, live, stop);
    if (range && (range->start != r.start || range->end != r.end)) {
      throw OperationError::service_error(
          "Internal ids range mismatch between self segment vectors and other segment vectors");
    }
    range = r;
  }
  if (range) {
    size_t i = 0;
    for (PointOffsetType n = range->start; n < range->end && i < live.size(); ++n, ++i) {
      check_process_stopped(stop);
      const PointOffsetType o = live[i];
      const auto x = (*src_tracker)->external_id(o);
      if (!x) {
        log::warn(kTarget, "Cannot find external id for internal id {}, skipping", o);
        continue;
      }
      const auto v = (*src_tracker)->internal_version(o);
      if (!v) {
        throw OperationError::service_error("Point " + x->to_string() +
                                            " has no version in the source segment");
      }
      if (const auto e = (*dst_tracker)->internal_id(*x)) {
        const auto w = (*dst_tracker)->internal_version(*e);
        if (!w) {
          throw OperationError::service_error("Point " + x->to_string() +
                                              " has no version in the built segment");
        }
        PointOffsetType to_clear;
        if (*w >= *v) {
          to_clear = n;
        } else {
          (*dst_tracker)->drop(*x);
          (*dst_tracker)->set_link(*x, n);
          (*dst_tracker)->set_internal_version(n, *v);
          (*dst_payload)->drop(*e);
          const Payload payload = (*src_payload)->payload(o);
          if (!payload.empty()) (*dst_payload)->assign(n, payload, nullptr);
          to_clear = *e;
        }
        for (auto& [name, storage] : dst_storages) storage->delete_vector(to_clear);
      } else {
        (*dst_tracker)->set_link(*x, n);
        (*dst_tracker)->set_internal_version(n, *v);
        const Payload payload = (*src_payload)->payload(o);
        if (!payload.empty()) (*dst_payload)->assign(n, payload, nullptr);
      }
    }
  }
  for (const auto& [path, schema] : (*src_payload)->config().indexed_fields) {
    bool replaced = false;
    for (auto& [p, s] : indexed_fields_) {
      if (p == path) {
        s = schema;
        replaced = true;
      }
    }
    if (!replaced) indexed_fields_.emplace_back(path, schema);
  }
  return true;
}

std::unique_ptr<Segment> SegmentBuilder::build(brenix_common::CpuPermit permit,
                                               const StopFlag& stop) {
  auto shared_permit = std::make_shared<brenix_common::CpuPermit>(std::move(permit));
  std::unique_ptr<Segment> segment = std::move(built_segment_);
  if (!segment) not_found();
  for (const auto& [path, schema] : indexed_fields_) {
    segment->create_field_index(segment->version().value_or(0), path, schema);
    check_process_stopped(stop);
  }
  for (const auto& [name, data] : segment->vector_data()) {
    auto it = segment->config().vector_data.find(name);
    if (it == segment->config().vector_data.end() || !it->second.quantization_config) continue;
    const size_t threads = it->second.index.is_hnsw()
                               ? quantization_threads(it->second.index.hnsw.max_indexing_threads,
                                                      brenix_common::get_num_cpus())
                               : 1;
    check_process_stopped(stop);
    QuantizedVectors quantized = QuantizedVectors::create(
        *data.vector_storage->borrow(), *it->second.quantization_config,
        get_vector_storage_path(segment->segment_path(), name), threads, stop);
    *data.quantized_vectors = std::move(quantized);
  }
  for (const auto& [name, data] : segment->vector_data()) {
    data.vector_index->borrow_mut()->build_index(shared_permit, stop);
  }
  shared_permit.reset();
  segment->flush(true);
  segment.reset();  // closes it, waiting for any flush thread
  std::error_code ec;
  fs::rename(build_path_, target_path_, ec);
  if (ec) {
    log::debug("segment::common::error_logging", "Error while: {}",
               "Moving segment data after optimization");
    try {
      throw brenix_common::IoError::from_errno(ec.value());
    } catch (...) {
      rethrow_as_operation_error();  // "IO Error: {}", or OutOfMemory
    }
  }
  auto loaded = load_segment(target_path_, stop);
  if (!loaded)
    throw OperationError::service_error("Segment loading error: " + target_path_.string());
  return loaded;
}

}  // namespace quorva::segment
