#include "vector_engine/segment/index/hnsw_index/hnsw_config.h"

#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment {

namespace jf = json_fields;

HnswGraphConfig HnswGraphConfig::make(uint64_t m, uint64_t ef_construct,
                                      uint64_t full_scan_threshold, uint64_t max_indexing_threads,
                                      std::optional<uint64_t> payload_m,
                                      std::optional<uint64_t> indexed_vector_count) {
  HnswGraphConfig c;
  c.m = m;
  c.m0 = m * 2;
  c.ef_construct = ef_construct;
  c.ef = ef_construct;
  c.full_scan_threshold = full_scan_threshold;
  c.max_indexing_threads = max_indexing_threads;
  c.payload_m = payload_m;
  if (payload_m) c.payload_m0 = *payload_m * 2;
  c.indexed_vector_count = indexed_vector_count;
  return c;
}

std::string HnswGraphConfig::to_json() const {
  std::string out;
  json::Writer w(out);
  auto opt = [&](std::string_view key, const std::optional<uint64_t>& v) {
    w.key(key);
    if (v) {
      w.uint64(*v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("m").uint64(m);
  w.key("m0").uint64(m0);
  w.key("ef_construct").uint64(ef_construct);
  w.key("ef").uint64(ef);
  w.key("full_scan_threshold").uint64(full_scan_threshold);
  w.key("max_indexing_threads").uint64(max_indexing_threads);
  opt("payload_m", payload_m);
  opt("payload_m0", payload_m0);
  opt("indexed_vector_count", indexed_vector_count);
  w.end_object();
  return out;
}

HnswGraphConfig HnswGraphConfig::from_json(std::string_view text) {
  const json::Value v = jf::parse(text);
  HnswGraphConfig c;
  auto opt = [](const json::Value* x) -> std::optional<uint64_t> {
    if (x == nullptr || x->is_null()) return std::nullopt;
    return jf::u64(*x);
  };
  if (v.is_array()) {
    // The values in declaration order: the first five required.
    const auto& a = v.as_array();
    static constexpr std::string_view kRequired[] = {"m", "m0", "ef_construct", "ef",
                                                     "full_scan_threshold"};
    if (a.size() < 5) json::fail_data(json::missing_field(kRequired[a.size()]));
    if (a.size() > 9)
      json::fail_data("invalid length " + std::to_string(a.size()) +
                      ", expected struct HnswGraphConfig with 9 elements");
    c.m = jf::u64(a[0]);
    c.m0 = jf::u64(a[1]);
    c.ef_construct = jf::u64(a[2]);
    c.ef = jf::u64(a[3]);
    c.full_scan_threshold = jf::u64(a[4]);
    if (a.size() > 5) c.max_indexing_threads = opt(&a[5]).value_or(0);
    if (a.size() > 6) c.payload_m = opt(&a[6]);
    if (a.size() > 7) c.payload_m0 = opt(&a[7]);
    if (a.size() > 8) c.indexed_vector_count = opt(&a[8]);
    return c;
  }
  const auto& o = jf::object(v, "struct HnswGraphConfig");
  const json::Value* threshold = o.find("full_scan_threshold");
  const json::Value* legacy = o.find("indexing_threshold");
  if (threshold && legacy) json::fail_data(json::duplicate_field("full_scan_threshold"));
  c.m = jf::u64(jf::required(o, "m"));
  c.m0 = jf::u64(jf::required(o, "m0"));
  c.ef_construct = jf::u64(jf::required(o, "ef_construct"));
  c.ef = jf::u64(jf::required(o, "ef"));
  if (!threshold) threshold = legacy;
  if (!threshold) json::fail_data(json::missing_field("full_scan_threshold"));
  c.full_scan_threshold = jf::u64(*threshold);
  if (const json::Value* t = o.find("max_indexing_threads")) c.max_indexing_threads = jf::u64(*t);
  c.payload_m = opt(o.find("payload_m"));
  c.payload_m0 = opt(o.find("payload_m0"));
  c.indexed_vector_count = opt(o.find("indexed_vector_count"));
  return c;
}

HnswGraphConfig HnswGraphConfig::load(const std::filesystem::path& path) {
  return convert_errors([&] {
    return brenix_common::read_json<HnswGraphConfig>(
        path, [](json::Reader& r) { return from_json(r.skip_value()); });
  });
}

void HnswGraphConfig::save(const std::filesystem::path& path) const {
  convert_errors([&] { brenix_common::atomic_save_json(path, to_json()); });
}

}  // namespace quorva::segment
