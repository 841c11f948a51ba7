#include "vector_engine/segment/segment/segment.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log/log.h"

namespace quorva::segment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "segment::segment";

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// The vector a point without that name gets, so that every storage has an entry at its offset.
Vector placeholder_for(const VectorStorageEnum& storage) {
  if (!storage.is_dense()) return Vector(SparseVector{});
  return Vector(DenseVector(storage.vector_dim(), 1.0f));
}

void preprocess(NamedVectors& vectors, const SegmentConfig& config) {
  NamedVectors out;
  for (auto& [name, cow] : vectors) {
    const auto distance = config.distance(name);
    Vector v = std::move(cow).to_owned();
    switch (v.kind()) {
      case VectorKind::kDense:
        if (distance) v = Vector(preprocess_vector(*distance, std::move(v.dense())));
        break;
      case VectorKind::kMultiDense:
        if (distance) {
          for (auto& inner : v.multi()) inner = preprocess_vector(*distance, std::move(inner));
        }
        break;
      case VectorKind::kSparse:
        v.sparse().sort_by_indices();
        break;
    }
    out.insert(name, CowVector(std::move(v)));
  }
  vectors = std::move(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks

const VectorDataConfig& get_vector_config_or_error(const std::string& name,
                                                   const SegmentConfig& config) {
  auto it = config.vector_data.find(name);
  if (it == config.vector_data.end()) throw OperationError::vector_name_not_exists(name);
  return it->second;
}

const SparseVectorDataConfig& get_sparse_vector_config_or_error(const std::string& name,
                                                                const SegmentConfig& config) {
  auto it = config.sparse_vector_data.find(name);
  if (it == config.sparse_vector_data.end()) throw OperationError::vector_name_not_exists(name);
  return it->second;
}

void check_query_vector(const QueryVector& query, const VectorDataConfig& config) {
  query.for_each_vector([&](const Vector& v) {
    switch (v.kind()) {
      case VectorKind::kMultiDense:
        throw OperationError::wrong_multi();
      case VectorKind::kSparse:
        throw OperationError::wrong_sparse();
      case VectorKind::kDense:
        if (v.dense().size() != config.size)
          throw OperationError::wrong_vector(config.size, v.dense().size());
        break;
    }
  });
}

void check_query_sparse_vector(const QueryVector& query, const SparseVectorDataConfig&) {
  query.for_each_vector([&](const Vector& v) {
    if (v.kind() == VectorKind::kDense) throw OperationError::wrong_sparse();
    if (v.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
  });
}

void check_vector(const std::string& name, const QueryVector& query, const SegmentConfig& config) {
  if (auto it = config.vector_data.find(name); it != config.vector_data.end()) {
    check_query_vector(query, it->second);
    return;
  }
  check_query_sparse_vector(query, get_sparse_vector_config_or_error(name, config));
}

void check_named_vectors(const NamedVectors& vectors, const SegmentConfig& config) {
  for (const auto& [name, cow] : vectors) {
    check_vector(name, QueryVector(cow.to_owned()), config);
  }
}

fs::path get_vector_storage_path(const fs::path& segment_path, const std::string& vector_name) {
  return segment_path /
         (vector_name.empty() ? std::string("vector_storage") : "vector_storage-" + vector_name);
}

fs::path get_vector_index_path(const fs::path& segment_path, const std::string& vector_name) {
  return segment_path /
         (vector_name.empty() ? std::string("vector_index") : "vector_index-" + vector_name);
}

std::string vector_column_name(const std::string& vector_name) {
  return vector_name.empty() ? std::string("vector") : "vector-" + vector_name;
}

// ---------------------------------------------------------------------------------------------
// Versioned operations

void Segment::check_not_failed(SeqNumberType op_num) const {
  if (failed_operation_ && failed_operation_->version < op_num) {
    throw OperationError::service_error("Not recovered from previous error: " +
                                        failed_operation_->error.display());
  }
}

void Segment::record_failure(const OperationError& error, SeqNumberType op_num,
                             std::optional<ExtendedPointId> point_id) {
  log::error(kTarget, "Segment {} operation error: {}", quoted(segment_path_), error.display());
  failed_operation_ = FailedOperationState{op_num, std::move(point_id), error};
}

void Segment::clear_failure_for(const std::optional<ExtendedPointId>& point_id) {
  if (failed_operation_ && failed_operation_->point_id == point_id) {
    log::info(kTarget, "Recovered from error: {}", failed_operation_->error.display());
    failed_operation_.reset();
  }
}

template <typename Body>
bool Segment::apply_point_operation(SeqNumberType op_num, const ExtendedPointId& point_id,
                                    Body&& body) {
  check_not_failed(op_num);
  const std::optional<PointOffsetType> existing = (*id_tracker_->borrow())->internal_id(point_id);
  auto current_id = [&]() -> std::optional<ExtendedPointId> {
    if (!existing) return std::nullopt;
    return (*id_tracker_->borrow())->external_id(*existing);
  };
  bool skip = false;
  if (existing) {
    const auto point_version = (*id_tracker_->borrow())->internal_version(*existing);
    skip = point_version && *point_version > op_num;
  } else {
    skip = version_ && *version_ > op_num;
  }
  bool applied = false;
  if (!skip) {
    try {
      const Applied result = convert_errors([&] { return body(existing); });
      version_ = version_ ? std::max(*version_, op_num) : op_num;
      convert_errors(
          [&] { (*id_tracker_->borrow_mut())->set_internal_version(result.offset, op_num); });
      applied = result.applied;
    } catch (const OperationError& e) {
      if (e.is(OperationError::Kind::kServiceError)) {
        record_failure(e, op_num, current_id());
      } else {
        clear_failure_for(current_id());
      }
      throw;
    }
  }
  clear_failure_for(current_id());
  return applied;
}

template <typename Body>
bool Segment::apply_segment_operation(SeqNumberType op_num, Body&& body) {
  check_not_failed(op_num);
  if (version_ && *version_ > op_num) {
    clear_failure_for(std::nullopt);
    return false;
  }
  try {
    convert_errors([&] { body(); });
  } catch (const OperationError& e) {
    if (e.is(OperationError::Kind::kServiceError)) {
      record_failure(e, op_num, std::nullopt);
    } else {
      clear_failure_for(std::nullopt);
    }
    throw;
  }
  version_ = version_ ? std::max(*version_, op_num) : op_num;
  clear_failure_for(std::nullopt);
  return true;
}

Segment::Applied Segment::upsert_body(std::optional<PointOffsetType> existing,
                                      const ExtendedPointId& point_id,
                                      const NamedVectors& vectors) {
  if (existing) {
    const PointOffsetType o = *existing;
    for (auto& [name, data] : vector_data_) {
      const CowVector* v = vectors.get(name);
      auto storage = data.vector_storage->borrow_mut();
      if (v != nullptr) {
        auto index = data.vector_index->borrow_mut();
        storage->insert_vector(o, v->as_ref());
        index->update_vector(o, v->as_ref());
      } else {
        storage->delete_vector(o);
      }
    }
    return Applied{true, o};
  }
  const auto n = static_cast<PointOffsetType>((*id_tracker_->borrow())->total_point_count());
  for (auto& [name, data] : vector_data_) {
    const CowVector* v = vectors.get(name);
    auto storage = data.vector_storage->borrow_mut();
    auto index = data.vector_index->borrow_mut();
    if (v != nullptr) {
      storage->insert_vector(n, v->as_ref());
      index->update_vector(n, v->as_ref());
    } else {
      const Vector placeholder = placeholder_for(*storage);
      storage->insert_vector(n, placeholder.as_ref());
      storage->delete_vector(n);
      index->update_vector(n, placeholder.as_ref());
    }
  }
  (*id_tracker_->borrow_mut())->set_link(point_id, n);
  return Applied{false, n};
}

bool Segment::upsert_point(SeqNumberType op_num, const ExtendedPointId& point_id,
                           NamedVectors vectors) {
  check_named_vectors(vectors, config_);
  preprocess(vectors, config_);
  return apply_point_operation(op_num, point_id, [&](std::optional<PointOffsetType> existing) {
    return upsert_body(existing, point_id, vectors);
  });
}

bool Segment::delete_point(SeqNumberType op_num, const ExtendedPointId& point_id) {
  if (!(*id_tracker_->borrow())->internal_id(point_id)) return false;
  return apply_point_operation(op_num, point_id, [&](std::optional<PointOffsetType> existing) {
    const PointOffsetType o = *existing;
    (*payload_index_->borrow_mut())->drop(o);
    (*id_tracker_->borrow_mut())->drop(point_id);
    return Applied{true, o};
  });
}

bool Segment::set_payload(SeqNumberType op_num, const ExtendedPointId& point_id,
                          const Payload& payload, const JsonPathV2* key) {
  return apply_point_operation(op_num, point_id, [&](std::optional<PointOffsetType> existing) {
    if (!existing) throw OperationError::point_id_error(point_id);
    (*payload_index_->borrow_mut())->assign(*existing, payload, key);
    return Applied{true, *existing};
  });
}

bool Segment::create_field_index(SeqNumberType op_num, const JsonPathV2& key,
                                 const std::optional<PayloadFieldSchema>& schema) {
  return apply_segment_operation(op_num, [&] {
    if (schema) {
      (*payload_index_->borrow_mut())->set_indexed(key, *schema);
      return;
    }
    const auto inferred = (*payload_index_->borrow())->infer_payload_type(key);
    if (!inferred) throw OperationError::type_inference_error(key);
    (*payload_index_->borrow_mut())->set_indexed(key, PayloadFieldSchema(*inferred));
  });
}

// ---------------------------------------------------------------------------------------------
// Search

std::vector<ScoredPoint> Segment::search(const std::string& vector_name, const QueryVector& query,
                                         const WithPayload& with_payload,
                                         const WithVector& with_vector, const Filter* filter,
                                         size_t top, const SearchParams* params,
                                         const StopFlag& stop) const {
  check_vector(vector_name, query, config_);
  const VectorData& data = vector_data_.at(vector_name);
  std::vector<ScoredPointOffset> hits;
  {
    auto index = data.vector_index->borrow();
    const QueryVector* batch[] = {&query};
    hits = std::move(index->search(batch, filter, top, params, stop).at(0));
  }
  if (is_stopped(stop)) throw OperationError::cancelled("Operation is stopped externally");
  return process_search_result(hits, with_payload, with_vector);
}

std::vector<ScoredPoint> Segment::process_search_result(const std::vector<ScoredPointOffset>& hits,
                                                        const WithPayload& with_payload,
                                                        const WithVector& with_vector) const {
  auto tracker = id_tracker_->borrow();
  std::vector<ScoredPoint> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    const auto id = (*tracker)->external_id(hit.idx);
    if (!id) {
      log::warn(kTarget, "Point with internal ID {} not found in id tracker, skipping", hit.idx);
      continue;
    }
    const auto version = (*tracker)->internal_version(hit.idx);
    if (!version)
      throw OperationError::service_error("Corrupter id_tracker, no version for point " +
                                          id->to_string());
    ScoredPoint p{*id, *version, hit.score, std::nullopt, std::nullopt};
    if (with_payload.include_payload) {
      Payload payload = (*payload_index_->borrow())->payload(hit.idx);
      p.payload =
          with_payload.selector ? with_payload.selector->process(payload) : std::move(payload);
    }
    if (const bool* all = std::get_if<bool>(&with_vector.value)) {
      if (*all) p.vector = VectorStruct::from(all_vectors_by_offset(hit.idx));
    } else {
      NamedVectors named;
      for (const std::string& name : std::get<std::vector<std::string>>(with_vector.value)) {
        if (config_.vector_data.count(name) == 0 && config_.sparse_vector_data.count(name) == 0) {
          throw OperationError::vector_name_not_exists(name);
        }
        auto storage = vector_data_.at(name).vector_storage->borrow();
        if (storage->is_deleted_vector(hit.idx) || (*tracker)->is_deleted_point(hit.idx)) continue;
        if (hit.idx >= storage->total_vector_count()) {
          throw OperationError::inconsistent_storage(fmt::format(
              "Vector storage is inconsistent, total_vector_count: {}, point_offset: {}",
              storage->total_vector_count(), hit.idx));
        }
        named.insert(name, CowVector(storage->get_vector(hit.idx).to_owned()));
      }
      p.vector = VectorStruct::from(std::move(named));
    }
    out.push_back(std::move(p));
  }
  return out;
}

NamedVectors Segment::all_vectors_by_offset(PointOffsetType offset) const {
  NamedVectors out;
  for (const auto& [name, data] : vector_data_) {
    auto storage = data.vector_storage->borrow();
    if (storage->is_deleted_vector(offset)) continue;
    out.insert(name, CowVector(storage->get_vector(offset).to_owned()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Counts and reports

size_t Segment::total_point_count() const { return (*id_tracker_->borrow())->total_point_count(); }
size_t Segment::available_point_count() const {
  return (*id_tracker_->borrow())->available_point_count();
}
size_t Segment::deleted_point_count() const {
  return (*id_tracker_->borrow())->deleted_point_count();
}

SegmentInfo Segment::info() const {
  SegmentInfo info;
  info.segment_type = segment_type_;
  info.is_appendable = appendable_;
  {
    auto index = payload_index_->borrow();
    for (const auto& [path, schema] : (*index)->config().indexed_fields) {
      PayloadIndexInfo i;
      i.data_type = schema_type(schema);
      if (const auto* params = std::get_if<PayloadSchemaParams>(&schema)) i.params = *params;
      i.points = (*index)->indexed_points(path);
      info.index_schema.emplace_back(path.to_string(), i);
    }
  }
  size_t indexed = 0;
  for (const auto& [name, data] : vector_data_) {
    auto storage = data.vector_storage->borrow();
    auto index = data.vector_index->borrow();
    VectorDataInfo v;
    const size_t total = storage->total_vector_count();
    const size_t deleted = storage->deleted_vector_count();
    v.num_vectors = total > deleted ? total - deleted : 0;
    v.num_indexed_vectors = index->indexed_vector_count();
    v.num_deleted_vectors = deleted;
    info.num_vectors += v.num_vectors;
    indexed += v.num_indexed_vectors;
    info.vector_data[name] = v;
  }
  info.num_indexed_vectors = segment_type_ == SegmentType::kIndexed ? indexed : 0;
  info.num_points = available_point_count();
  info.num_deleted_vectors = deleted_point_count();
  return info;
}

SegmentTelemetry Segment::get_telemetry_data(bool detailed) const {
  SegmentTelemetry t;
  for (const auto& [name, data] : vector_data_) {
    auto searches = data.vector_index->borrow()->get_telemetry_data(detailed);
    searches.index_name = name;
    t.vector_index_searches.push_back(std::move(searches));
  }
  t.info = info();
  t.config = config_;
  t.payload_field_indices = (*payload_index_->borrow())->get_telemetry_data();
  return t;
}

}  // namespace quorva::segment
