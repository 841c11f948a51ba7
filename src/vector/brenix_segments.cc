#include "vector/brenix_segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log/log.h"
#include "lib/segment/segment_constructor/segment_builder.h"
#include "lib/segment/segment_constructor/segment_constructor.h"
#include "value/base64.h"

namespace quorva::vector {

namespace {

constexpr std::string_view kTarget = "vector::brenix_segments";

segment::StopFlag& not_stopped() {
  static segment::StopFlag flag{false};
  return flag;
}

segment::NamedVectors named(std::vector<float> v) {
  segment::NamedVectors n;
  n.insert(kDefaultVectorName,
           segment::CowVector(segment::Vector(segment::DenseVector(std::move(v)))));
  return n;
}

segment::JsonPathV2 json_path(std::string_view text) {
  auto p = segment::JsonPathV2::parse(text);
  if (!p) throw errors::Error(fmt::format("Unable to parse to JsonPath: {}", text));
  return std::move(*p);
}

}  // namespace

segment::SegmentConfig segment_config(const BrenixSchema& schema, BrenixVectorIndexType type) {
  segment::SegmentConfig c;
  segment::VectorDataConfig v;
  v.size = schema.dimension();
  v.distance = segment::Distance::kCosine;
  v.storage_type = type == BrenixVectorIndexType::HNSW ? segment::VectorStorageType::kMmap
                                                       : segment::VectorStorageType::kChunkedMmap;
  if (type == BrenixVectorIndexType::HNSW) {
    segment::HnswConfig h;
    h.on_disk = true;
    v.index = segment::Indexes::hnsw_with(h);
  }
  c.vector_data[kDefaultVectorName] = v;
  c.payload_storage_type = segment::PayloadStorageType::kOnDisk;
  return c;
}

segment::ExtendedPointId point_id(const value::InternalId& id) {
  segment::Uuid u;
  u.bytes = id.bytes();
  return segment::ExtendedPointId(u);
}

std::unique_ptr<segment::Segment> build_disk_segment(
    const std::filesystem::path& parent, const std::filesystem::path& tmp,
    const BrenixSchema& schema, const std::vector<std::pair<BrenixDocument, uint64_t>>& documents,
    BrenixVectorIndexType type) {
  std::filesystem::create_directories(parent / "mutable");
  auto mutable_segment = segment::build_segment(
      parent / "mutable", segment_config(schema, BrenixVectorIndexType::Plain), true);
  for (const auto& [doc, ts] : documents) {
    const segment::ExtendedPointId id = point_id(doc.id);
    mutable_segment->upsert_point(1, id, named(doc.vector));
    const json::Value payload = doc.encode_payload(ts);
    mutable_segment->set_payload(1, id, payload.as_object(), nullptr);
  }
  std::filesystem::create_directories(parent / "built");
  std::filesystem::create_directories(tmp);
  segment::SegmentBuilder builder(parent / "built", tmp, segment_config(schema, type));
  builder.update_from(*mutable_segment, not_stopped());
  return builder.build(brenix_common::CpuPermit::dummy(1), not_stopped());
}

std::vector<VectorSearchQueryResult> search_segment(const segment::Segment& segment,
                                                    const CompiledVectorSearch& query,
                                                    uint32_t overfetch_delta,
                                                    uint64_t slow_query_ms, bool exact) {
  std::vector<segment::Condition> should;
  for (const auto& [path, condition] : query.filter_conditions) {
    segment::FieldCondition f;
    f.key = json_path(path.to_string());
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
      kDefaultVectorName, segment::QueryVector(segment::Vector(segment::DenseVector(query.vector))),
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
