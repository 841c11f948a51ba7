#include "lib/segment/index/struct_payload_index.h"

#include <system_error>

#include "lib/common/file_operations.h"
#include "lib/segment/common/operation_error.h"
#include "lib/segment/common/rocksdb_backup.h"
#include "lib/segment/types/filter.h"
#include "lib/segment/types/json_fields.h"

namespace quorva::segment {

namespace fs = std::filesystem;
namespace jf = json_fields;

std::string PayloadConfig::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("indexed_fields").begin_object();
  for (const auto& [path, schema] : indexed_fields) {
    w.key(path.to_string());
    write_json(w, schema);
  }
  w.end_object().end_object();
  return out;
}

PayloadConfig PayloadConfig::from_json(std::string_view text) {
  const json::Value v = jf::parse(text);
  const json::Value* map = nullptr;
  if (v.is_array()) {
    if (v.as_array().empty())
      json::fail_data(json::invalid_length(0, "struct PayloadConfig with 1 element"));
    if (v.as_array().size() > 1)
      json::fail_data(
          json::invalid_length(v.as_array().size(), "struct PayloadConfig with 1 element"));
    map = &v.as_array()[0];
  } else {
    map = &jf::required(jf::object(v, "struct PayloadConfig"), "indexed_fields");
  }
  PayloadConfig c;
  for (const auto& m : jf::object(*map, "a map")) {
    auto path = JsonPathV2::parse(m.key);
    if (!path) json::fail_data("Invalid json path");
    PayloadFieldSchema schema = read_payload_field_schema(m.value);
    bool replaced = false;
    for (auto& [p, s] : c.indexed_fields) {
      if (p == *path) {
        s = schema;
        replaced = true;
      }
    }
    if (!replaced) c.indexed_fields.emplace_back(std::move(*path), std::move(schema));
  }
  return c;
}

const PayloadFieldSchema* PayloadConfig::find(const JsonPathV2& path) const {
  for (const auto& [p, s] : indexed_fields) {
    if (p == path) return &s;
  }
  return nullptr;
}

std::unique_ptr<StructPayloadIndex> StructPayloadIndex::open(PayloadStorageCell payload,
                                                             IdTrackerCell id_tracker,
                                                             const fs::path& path,
                                                             bool is_appendable) {
  std::unique_ptr<StructPayloadIndex> index(new StructPayloadIndex());
  index->payload_ = std::move(payload);
  index->id_tracker_ = std::move(id_tracker);
  index->path_ = path;
  index->appendable_ = is_appendable;
  convert_errors([&] {
    fs::create_directories(path);
    const fs::path config_path = path / "config.json";
    std::error_code ec;
    const bool exists = fs::exists(config_path, ec);
    if (exists) {
      const std::string text = brenix_common::read_file(config_path);
      try {
        index->config_ = PayloadConfig::from_json(text);
      } catch (const errors::Error& e) {
        throw brenix_common::json_error(e);
      }
    }
    try {
      index->db_ = open_db_with_existing_cf(path);
    } catch (const RocksDbError& e) {
      throw OperationError::service_error("RocksDB open error: " + e.message());
    }
    if (!exists) brenix_common::atomic_save_json(config_path, index->config_.to_json());
  });
  return index;
}

std::unique_ptr<StructPayloadIndex> StructPayloadIndex::open_read_only(PayloadStorageCell payload,
                                                                       IdTrackerCell id_tracker,
                                                                       const fs::path& path) {
  std::unique_ptr<StructPayloadIndex> index(new StructPayloadIndex());
  index->payload_ = std::move(payload);
  index->id_tracker_ = std::move(id_tracker);
  index->path_ = path;
  index->read_only_ = true;
  convert_errors([&] {
    fs::create_directories(path);
    const fs::path config_path = path / "config.json";
    std::error_code ec;
    if (fs::exists(config_path, ec)) {
      const std::string text = brenix_common::read_file(config_path);
      try {
        index->config_ = PayloadConfig::from_json(text);
      } catch (const errors::Error& e) {
        throw brenix_common::json_error(e);
      }
    }
    try {
      index->db_ = open_db_read_only_with_existing_cf(path);
    } catch (const RocksDbError& e) {
      throw OperationError::service_error("RocksDB open error: " + e.message());
    }
  });
  return index;
}

void StructPayloadIndex::assign(PointOffsetType point, const Payload& payload,
                                const JsonPathV2* key) {
  auto storage = payload_->borrow_mut();
  if (key != nullptr) {
    storage->assign_by_key(point, payload, *key);
  } else {
    storage->assign(point, payload);
  }
}

std::optional<Payload> StructPayloadIndex::drop(PointOffsetType point) {
  return payload_->borrow_mut()->drop(point);
}

Payload StructPayloadIndex::payload(PointOffsetType point) const {
  return payload_->borrow()->payload(point);
}

void StructPayloadIndex::set_indexed(const JsonPathV2& field, const PayloadFieldSchema& schema) {
  if (const PayloadFieldSchema* existing = config_.find(field); existing && *existing == schema)
    return;
  bool replaced = false;
  for (auto& [p, s] : config_.indexed_fields) {
    if (p == field) {
      s = schema;
      replaced = true;
    }
  }
  if (!replaced) config_.indexed_fields.emplace_back(field, schema);
  if (!read_only_) {
    convert_errors(
        [&] { brenix_common::atomic_save_json(path_ / "config.json", config_.to_json()); });
  }
}

std::optional<PayloadSchemaType> StructPayloadIndex::infer_payload_type(
    const JsonPathV2& field) const {
  std::optional<PayloadSchemaType> result;
  payload_->borrow()->iter([&](PointOffsetType, const Payload& payload) {
    const auto values = field.value_get(payload);
    if (values.size() == 1) {
      result = infer_value_type(*values[0]);
    } else if (values.size() > 1) {
      result = infer_collection_value_type(values);
    }
    return false;  // only the first point is looked at
  });
  return result;
}

size_t StructPayloadIndex::indexed_points(const JsonPathV2&) const { return 0; }

Flusher StructPayloadIndex::flusher() const { return payload_->borrow()->flusher(); }

void StructPayloadIndex::take_database_snapshot(const fs::path& path) const {
  rocksdb_backup::create(db_, path);
}

void StructPayloadIndex::restore_database_snapshot(const fs::path& snapshot_path,
                                                   const fs::path& segment_path) {
  rocksdb_backup::restore(snapshot_path, segment_path / "payload_index");
}

}  // namespace quorva::segment
