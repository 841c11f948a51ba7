#include "vector_engine/segment/types/config.h"

#include <charconv>
#include <cmath>

#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment {

namespace jf = json_fields;

namespace {

const std::initializer_list<std::string_view> kDistances = {"Cosine", "Euclid", "Dot", "Manhattan"};
const std::initializer_list<std::string_view> kStorageTypes = {"Memory", "Mmap", "ChunkedMmap"};
const std::initializer_list<std::string_view> kCompressions = {"x4", "x8", "x16", "x32", "x64"};
const std::initializer_list<std::string_view> kSparseIndexTypes = {"MutableRam", "ImmutableRam",
                                                                   "Mmap"};
const std::initializer_list<std::string_view> kSchemaTypes = {
    "keyword", "integer", "float", "geo", "text", "bool", "datetime"};
const std::initializer_list<std::string_view> kTokenizers = {"prefix", "whitespace", "word",
                                                             "multilingual"};

std::string_view nth(std::initializer_list<std::string_view> names, size_t i) {
  return *(names.begin() + i);
}

// A bare name, or an object whose only key is the name with a null value.
size_t read_unit_enum(const json::Value& v, std::initializer_list<std::string_view> names,
                      std::string_view expected) {
  if (v.is_string()) return jf::variant(v.as_string(), names);
  if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    return jf::variant(v.as_object()[0].key, names);
  }
  json::fail_data(json::invalid_type(json::describe(v), expected));
}

void write_opt_bool(json::Writer& w, std::string_view key, const std::optional<bool>& b) {
  if (b) w.key(key).boolean(*b);
}

std::optional<bool> opt_bool(const json::Object& o, std::string_view key) {
  if (const json::Value* v = jf::optional(o, key)) return jf::boolean(*v);
  return std::nullopt;
}

std::optional<uint64_t> opt_u64(const json::Object& o, std::string_view key) {
  if (const json::Value* v = jf::optional(o, key)) return jf::u64(*v);
  return std::nullopt;
}

}  // namespace

std::string_view vector_storage_type_name(VectorStorageType t) {
  return nth(kStorageTypes, static_cast<size_t>(t));
}

std::string_view payload_schema_type_name(PayloadSchemaType t) {
  return nth(kSchemaTypes, static_cast<size_t>(t));
}

std::optional<Distance> SegmentConfig::distance(std::string_view name) const {
  if (auto it = vector_data.find(std::string(name)); it != vector_data.end())
    return it->second.distance;
  if (sparse_vector_data.count(std::string(name)) > 0) return Distance::kDot;
  return std::nullopt;
}

bool SegmentConfig::is_any_vector_indexed() const {
  for (const auto& [name, c] : vector_data) {
    if (c.index.is_hnsw()) return true;
  }
  return !sparse_vector_data.empty();
}

PayloadSchemaType schema_type(const PayloadFieldSchema& s) {
  if (const auto* t = std::get_if<PayloadSchemaType>(&s)) return *t;
  const auto& params = std::get<PayloadSchemaParams>(s);
  return std::holds_alternative<TextIndexParams>(params) ? PayloadSchemaType::kText
                                                         : PayloadSchemaType::kInteger;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_json(json::Writer& w, const HnswConfig& c) {
  w.begin_object();
  w.key("m").uint64(c.m);
  w.key("ef_construct").uint64(c.ef_construct);
  w.key("full_scan_threshold").uint64(c.full_scan_threshold);
  w.key("max_indexing_threads").uint64(c.max_indexing_threads);
  write_opt_bool(w, "on_disk", c.on_disk);
  if (c.payload_m) w.key("payload_m").uint64(*c.payload_m);
  w.end_object();
}

void write_json(json::Writer& w, const Indexes& i) {
  w.begin_object();
  if (i.is_hnsw()) {
    w.key("type").string("hnsw");
    w.key("options");
    write_json(w, i.hnsw);
  } else {
    w.key("type").string("plain");
    w.key("options").begin_object().end_object();
  }
  w.end_object();
}

void write_json(json::Writer& w, const QuantizationConfig& q) {
  w.begin_object();
  if (const auto* s = std::get_if<ScalarQuantizationConfig>(&q)) {
    w.key("scalar").begin_object();
    w.key("type").string("int8");
    if (s->quantile) {
      w.key("quantile");
      if (std::isfinite(*s->quantile)) {
        // The shortest form of the 32-bit value (0.99, not the widened 0.9900000095367432).
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *s->quantile);
        std::string text(buf, end);
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        w.raw(text);
      } else {
        w.null();
      }
    }
    write_opt_bool(w, "always_ram", s->always_ram);
    w.end_object();
  } else if (const auto* p = std::get_if<ProductQuantizationConfig>(&q)) {
    w.key("product").begin_object();
    w.key("compression").string(nth(kCompressions, static_cast<size_t>(p->compression)));
    write_opt_bool(w, "always_ram", p->always_ram);
    w.end_object();
  } else {
    const auto& b = std::get<BinaryQuantizationConfig>(q);
    w.key("binary").begin_object();
    write_opt_bool(w, "always_ram", b.always_ram);
    w.end_object();
  }
  w.end_object();
}

void write_json(json::Writer& w, const VectorDataConfig& c) {
  w.begin_object();
  w.key("size").uint64(c.size);
  w.key("distance").string(distance_name(c.distance));
  w.key("storage_type").string(vector_storage_type_name(c.storage_type));
  w.key("index");
  write_json(w, c.index);
  w.key("quantization_config");
  if (c.quantization_config) {
    write_json(w, *c.quantization_config);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const SparseIndexConfig& c) {
  w.begin_object();
  w.key("full_scan_threshold");
  if (c.full_scan_threshold) {
    w.uint64(*c.full_scan_threshold);
  } else {
    w.null();
  }
  w.key("index_type").string(nth(kSparseIndexTypes, static_cast<size_t>(c.index_type)));
  w.end_object();
}

void write_json(json::Writer& w, const SparseVectorDataConfig& c) {
  w.begin_object();
  w.key("index");
  write_json(w, c.index);
  w.end_object();
}

void write_json(json::Writer& w, PayloadStorageType t) {
  w.begin_object();
  w.key("type").string(t == PayloadStorageType::kInMemory ? "in_memory" : "on_disk");
  w.end_object();
}

void write_json(json::Writer& w, const SegmentConfig& c) {
  w.begin_object();
  w.key("vector_data").begin_object();
  for (const auto& [name, v] : c.vector_data) {
    w.key(name);
    write_json(w, v);
  }
  w.end_object();
  if (!c.sparse_vector_data.empty()) {
    w.key("sparse_vector_data").begin_object();
    for (const auto& [name, v] : c.sparse_vector_data) {
      w.key(name);
      write_json(w, v);
    }
    w.end_object();
  }
  w.key("payload_storage_type");
  write_json(w, c.payload_storage_type);
  w.end_object();
}

void write_json(json::Writer& w, const TextIndexParams& p) {
  w.begin_object();
  w.key("type").string("text");
  w.key("tokenizer").string(nth(kTokenizers, static_cast<size_t>(p.tokenizer)));
  if (p.min_token_len) w.key("min_token_len").uint64(*p.min_token_len);
  if (p.max_token_len) w.key("max_token_len").uint64(*p.max_token_len);
  write_opt_bool(w, "lowercase", p.lowercase);
  w.end_object();
}

void write_json(json::Writer& w, const IntegerIndexParams& p) {
  w.begin_object();
  w.key("type").string("integer");
  w.key("lookup").boolean(p.lookup);
  w.key("range").boolean(p.range);
  w.end_object();
}

void write_json(json::Writer& w, const PayloadFieldSchema& s) {
  if (const auto* t = std::get_if<PayloadSchemaType>(&s)) {
    w.string(payload_schema_type_name(*t));
    return;
  }
  const auto& params = std::get<PayloadSchemaParams>(s);
  if (const auto* text = std::get_if<TextIndexParams>(&params)) {
    write_json(w, *text);
  } else {
    write_json(w, std::get<IntegerIndexParams>(params));
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

Distance read_distance(const json::Value& v) {
  return static_cast<Distance>(read_unit_enum(v, kDistances, "enum Distance"));
}

VectorStorageType read_vector_storage_type(const json::Value& v) {
  return static_cast<VectorStorageType>(read_unit_enum(v, kStorageTypes, "enum VectorStorageType"));
}

HnswConfig read_hnsw_config(const json::Value& v) {
  const auto& o = jf::object(v, "struct HnswConfig");
  HnswConfig c;
  c.m = jf::u64(jf::required(o, "m"));
  c.ef_construct = jf::u64(jf::required(o, "ef_construct"));
  const json::Value* threshold = o.find("full_scan_threshold");
  const json::Value* threshold_kb = o.find("full_scan_threshold_kb");
  if (threshold && threshold_kb) json::fail_data(json::duplicate_field("full_scan_threshold"));
  if (!threshold) threshold = threshold_kb;
  if (!threshold) json::fail_data(json::missing_field("full_scan_threshold"));
  c.full_scan_threshold = jf::u64(*threshold);
  if (const json::Value* t = o.find("max_indexing_threads")) c.max_indexing_threads = jf::u64(*t);
  c.on_disk = opt_bool(o, "on_disk");
  c.payload_m = opt_u64(o, "payload_m");
  return c;
}

Indexes read_indexes(const json::Value& v) {
  const auto& o = jf::object(v, "adjacently tagged enum Indexes");
  const size_t kind =
      jf::variant(jf::string(jf::required(o, "type"), "variant identifier"), {"plain", "hnsw"});
  const json::Value& options = jf::required(o, "options");
  if (kind == 0) {
    jf::object(options, "struct variant Indexes::Plain");
    return Indexes::plain();
  }
  return Indexes::hnsw_with(read_hnsw_config(options));
}

QuantizationConfig read_quantization_config(const json::Value& v) {
  if (v.is_object()) {
    const auto& o = v.as_object();
    auto attempt = [](auto&& read) -> bool {
      try {
        read();
        return true;
      } catch (const errors::Error&) {
        return false;
      }
    };
    QuantizationConfig out;
    if (const json::Value* s = o.find("scalar");
        s && attempt([&] {
          const auto& so = jf::object(*s, "struct ScalarQuantizationConfig");
          jf::variant(jf::string(jf::required(so, "type")), {"int8"});
          ScalarQuantizationConfig c;
          if (const json::Value* q = jf::optional(so, "quantile"))
            c.quantile = static_cast<float>(jf::f64(*q));
          c.always_ram = opt_bool(so, "always_ram");
          out = c;
        })) {
      return out;
    }
    if (const json::Value* p = o.find("product");
        p && attempt([&] {
          const auto& po = jf::object(*p, "struct ProductQuantizationConfig");
          ProductQuantizationConfig c;
          c.compression = static_cast<CompressionRatio>(
              jf::variant(jf::string(jf::required(po, "compression")), kCompressions));
          c.always_ram = opt_bool(po, "always_ram");
          out = c;
        })) {
      return out;
    }
    if (const json::Value* b = o.find("binary");
        b && attempt([&] {
          const auto& bo = jf::object(*b, "struct BinaryQuantizationConfig");
          out = BinaryQuantizationConfig{opt_bool(bo, "always_ram")};
        })) {
      return out;
    }
  }
  json::fail_data("data did not match any variant of untagged enum QuantizationConfig");
}

VectorDataConfig read_vector_data_config(const json::Value& v) {
  const auto& o = jf::object(v, "struct VectorDataConfig");
  VectorDataConfig c;
  c.size = jf::u64(jf::required(o, "size"));
  c.distance = read_distance(jf::required(o, "distance"));
  c.storage_type = read_vector_storage_type(jf::required(o, "storage_type"));
  c.index = read_indexes(jf::required(o, "index"));
  if (const json::Value* q = jf::optional(o, "quantization_config"))
    c.quantization_config = read_quantization_config(*q);
  return c;
}

SparseIndexConfig read_sparse_index_config(const json::Value& v) {
  const auto& o = jf::object(v, "struct SparseIndexConfig");
  SparseIndexConfig c;
  c.full_scan_threshold = opt_u64(o, "full_scan_threshold");
  c.index_type = static_cast<SparseIndexType>(
      read_unit_enum(jf::required(o, "index_type"), kSparseIndexTypes, "enum SparseIndexType"));
  return c;
}

SparseVectorDataConfig read_sparse_vector_data_config(const json::Value& v) {
  const auto& o = jf::object(v, "struct SparseVectorDataConfig");
  return SparseVectorDataConfig{read_sparse_index_config(jf::required(o, "index"))};
}

PayloadStorageType read_payload_storage_type(const json::Value& v) {
  const auto& o = jf::object(v, "internally tagged enum PayloadStorageType");
  const size_t kind = jf::variant(jf::string(jf::required(o, "type"), "variant identifier"),
                                  {"in_memory", "on_disk"});
  return kind == 0 ? PayloadStorageType::kInMemory : PayloadStorageType::kOnDisk;
}

SegmentConfig read_segment_config(const json::Value& v) {
  const auto& o = jf::object(v, "struct SegmentConfig");
  SegmentConfig c;
  if (const json::Value* vd = jf::optional(o, "vector_data")) {
    for (const auto& m : jf::object(*vd, "a map"))
      c.vector_data[m.key] = read_vector_data_config(m.value);
  }
  if (const json::Value* sd = jf::optional(o, "sparse_vector_data")) {
    for (const auto& m : jf::object(*sd, "a map")) {
      c.sparse_vector_data[m.key] = read_sparse_vector_data_config(m.value);
    }
  }
  c.payload_storage_type = read_payload_storage_type(jf::required(o, "payload_storage_type"));
  return c;
}

TextIndexParams read_text_index_params(const json::Value& v) {
  const auto& o = jf::object(v, "struct TextIndexParams");
  jf::variant(jf::string(jf::required(o, "type")), {"text"});
  TextIndexParams p;
  if (const json::Value* t = jf::optional(o, "tokenizer")) {
    p.tokenizer = static_cast<TokenizerType>(jf::variant(jf::string(*t), kTokenizers));
  }
  p.min_token_len = opt_u64(o, "min_token_len");
  p.max_token_len = opt_u64(o, "max_token_len");
  p.lowercase = opt_bool(o, "lowercase");
  return p;
}

IntegerIndexParams read_integer_index_params(const json::Value& v) {
  const auto& o = jf::object(v, "struct IntegerIndexParams");
  jf::variant(jf::string(jf::required(o, "type")), {"integer"});
  IntegerIndexParams p;
  p.lookup = jf::boolean(jf::required(o, "lookup"));
  p.range = jf::boolean(jf::required(o, "range"));
  return p;
}

PayloadFieldSchema read_payload_field_schema(const json::Value& v) {
  if (v.is_string()) {
    for (size_t i = 0; i < kSchemaTypes.size(); ++i) {
      if (nth(kSchemaTypes, i) == v.as_string()) return static_cast<PayloadSchemaType>(i);
    }
  }
  try {
    return PayloadSchemaParams(read_text_index_params(v));
  } catch (const errors::Error&) {
  }
  try {
    return PayloadSchemaParams(read_integer_index_params(v));
  } catch (const errors::Error&) {
  }
  json::fail_data("data did not match any variant of untagged enum PayloadFieldSchema");
}

}  // namespace quorva::segment
