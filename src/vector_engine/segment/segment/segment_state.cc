#include "vector_engine/segment/segment/segment_state.h"

#include <system_error>

#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment {

namespace fs = std::filesystem;
namespace jf = json_fields;

std::string SegmentState::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  if (version) {
    w.uint64(*version);
  } else {
    w.null();
  }
  w.key("config");
  write_json(w, config);
  w.end_object();
  return out;
}

SegmentState SegmentState::from_json(std::string_view text) {
  const json::Value v = jf::parse(text);
  const auto& o = jf::object(v, "struct SegmentState");
  SegmentState s;
  if (const json::Value* version = jf::optional(o, "version")) s.version = jf::u64(*version);
  s.config = read_segment_config(jf::required(o, "config"));
  return s;
}

SegmentState load_state(const fs::path& segment_path) {
  const fs::path path = segment_path / kSegmentStateFile;
  try {
    return brenix_common::read_json<SegmentState>(
        path, [](json::Reader& r) { return SegmentState::from_json(r.skip_value()); });
  } catch (const brenix_common::FileOperationsError& e) {
    throw OperationError::service_error("Failed to read segment state " + path.string() +
                                        " error: " + e.message());
  }
}

void save_state(const SegmentState& state, const fs::path& segment_path) {
  convert_errors(
      [&] { brenix_common::atomic_save_json(segment_path / kSegmentStateFile, state.to_json()); });
}

namespace {

enum class StorageTypeV5 { kInMemory, kMmap };

// "type" is "in_memory" or "mmap"; older files wrote "InMemory" or "Mmap", which read as well.
StorageTypeV5 read_storage_type_v5(const json::Value& v) {
  const auto& o = jf::object(v, "adjacently tagged enum StorageTypeV5");
  const size_t i = jf::variant(jf::string(jf::required(o, "type"), "variant identifier"),
                               {"in_memory", "mmap", "InMemory", "Mmap"});
  return i % 2 == 0 ? StorageTypeV5::kInMemory : StorageTypeV5::kMmap;
}

struct VectorDataConfigV5 {
  uint64_t size;
  Distance distance;
  std::optional<HnswConfig> hnsw_config;
  std::optional<QuantizationConfig> quantization_config;
  std::optional<bool> on_disk;
};

struct SegmentConfigV5 {
  std::map<std::string, VectorDataConfigV5> vector_data;
  Indexes index;
  StorageTypeV5 storage_type;
  PayloadStorageType payload_storage_type = PayloadStorageType::kInMemory;
  std::optional<QuantizationConfig> quantization_config;
};

SegmentConfig convert(const SegmentConfigV5& v5) {
  SegmentConfig c;
  for (const auto& [name, v] : v5.vector_data) {
    VectorDataConfig d;
    d.size = v.size;
    d.distance = v.distance;
    d.index = v.hnsw_config ? Indexes::hnsw_with(*v.hnsw_config) : v5.index;
    if (v.on_disk.value_or(false)) {
      d.storage_type = VectorStorageType::kMmap;
    } else {
      d.storage_type = v5.storage_type == StorageTypeV5::kInMemory ? VectorStorageType::kMemory
                                                                   : VectorStorageType::kMmap;
    }
    if (v5.quantization_config) d.quantization_config = v.quantization_config;
    c.vector_data[name] = d;
  }
  c.payload_storage_type = v5.payload_storage_type;
  return c;
}

std::optional<QuantizationConfig> opt_quantization(const json::Object& o) {
  if (const json::Value* q = jf::optional(o, "quantization_config"))
    return read_quantization_config(*q);
  return std::nullopt;
}

PayloadStorageType opt_payload_storage(const json::Object& o) {
  if (const json::Value* p = o.find("payload_storage_type")) return read_payload_storage_type(*p);
  return PayloadStorageType::kInMemory;
}

SegmentState read_or_fail(const fs::path& segment_path, SegmentState (*parse)(std::string_view)) {
  const fs::path path = segment_path / kSegmentStateFile;
  const std::string text = convert_errors([&] { return brenix_common::read_file(path); });
  try {
    return parse(text);
  } catch (const errors::Error& e) {
    const auto* j = json::find_json_error(e);
    throw OperationError::service_error("Failed to read segment " + path.string() +
                                        ". Error: " + (j ? j->display() : e.display()));
  }
}

}  // namespace

SegmentState segment_state_from_v5_json(std::string_view text) {
  const json::Value v = jf::parse(text);
  const auto& o = jf::object(v, "struct SegmentStateV5");
  SegmentState s;
  if (const json::Value* version = jf::optional(o, "version")) s.version = jf::u64(*version);
  const auto& co = jf::object(jf::required(o, "config"), "struct SegmentConfigV5");
  SegmentConfigV5 c;
  for (const auto& m : jf::object(jf::required(co, "vector_data"), "a map")) {
    const auto& vo = jf::object(m.value, "struct VectorDataConfigV5");
    VectorDataConfigV5 d;
    d.size = jf::u64(jf::required(vo, "size"));
    d.distance = read_distance(jf::required(vo, "distance"));
    if (const json::Value* h = jf::optional(vo, "hnsw_config"))
      d.hnsw_config = read_hnsw_config(*h);
    d.quantization_config = opt_quantization(vo);
    if (const json::Value* od = jf::optional(vo, "on_disk")) d.on_disk = jf::boolean(*od);
    c.vector_data[m.key] = d;
  }
  c.index = read_indexes(jf::required(co, "index"));
  c.storage_type = read_storage_type_v5(jf::required(co, "storage_type"));
  c.payload_storage_type = opt_payload_storage(co);
  c.quantization_config = opt_quantization(co);
  s.config = convert(c);
  return s;
}

SegmentState segment_state_from_v3_json(std::string_view text) {
  const json::Value v = jf::parse(text);
  const auto& o = jf::object(v, "struct SegmentStateV3");
  SegmentState s;
  s.version = jf::u64(jf::required(o, "version"));
  const auto& co = jf::object(jf::required(o, "config"), "struct SegmentConfigV3");
  SegmentConfigV5 c;
  VectorDataConfigV5 d;
  d.size = jf::u64(jf::required(co, "vector_size"));
  d.distance = read_distance(jf::required(co, "distance"));
  c.index = read_indexes(jf::required(co, "index"));
  c.storage_type = read_storage_type_v5(jf::required(co, "storage_type"));
  c.payload_storage_type = opt_payload_storage(co);
  c.vector_data[""] = d;
  s.config = convert(c);
  return s;
}

SegmentState load_segment_state_v5(const fs::path& segment_path) {
  return read_or_fail(segment_path, &segment_state_from_v5_json);
}

SegmentState load_segment_state_v3(const fs::path& segment_path) {
  return read_or_fail(segment_path, &segment_state_from_v3_json);
}

bool SegmentVersion::check_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::status(dir / kVersionFile, ec));
}

std::string SegmentVersion::load(const fs::path& dir) {
  return brenix_common::read_file(dir / kVersionFile);
}

void SegmentVersion::save(const fs::path& dir) {
  const fs::path path = dir / kVersionFile;
  try {
    brenix_common::atomic_save_json(path, current());
  } catch (const brenix_common::FileOperationsError& e) {
    throw brenix_common::FileOperationsError::generic("Can't write \"" + path.string() +
                                                      "\", error: " + e.message());
  }
}

}  // namespace quorva::segment
