// The cost of keeping a table's shape current, against the cost of copying the documents.
//
// Ours: every document is inserted into the table's shape, then every document is removed again
// (the table summaries do one insert per write and one remove per delete or overwrite). The
// peer: a deep copy of every document (new strings, arrays and objects throughout), the least
// work anything that looks at each document in full must do. Both see the same documents of
// 20 fields (system fields, integers, floats, booleans, literals, free text, null, bytes, an
// array and a nested object).
//
//   shapes_compare [documents]      (default 1000000)
// Prints one line per round and, last, the comparison line (best round of each side).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shape_inference/pretty.h"
#include "shape_inference/shape.h"
#include "value/id_v6.h"
#include "value/value.h"

namespace {

using quorva::value::Field;
using quorva::value::FieldName;
using quorva::value::QuorvaArray;
using quorva::value::QuorvaObject;
using quorva::value::QuorvaString;
using quorva::value::QuorvaValue;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
// Distinct documents, cycled: enough to defeat caches of any one document, few enough to keep
// the set in memory.
constexpr size_t kDistinct = 20000;

uint64_t next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

QuorvaObject make_document(uint64_t& rng, size_t i) {
  std::array<uint8_t, 16> internal{};
  for (auto& b : internal) b = static_cast<uint8_t>(next(rng));
  auto id = quorva::value::DeveloperDocumentId(quorva::value::TableNumber::try_from(10001),
                                               quorva::value::InternalId(internal));
  static const char* kStatus[] = {"active", "inactive", "pending", "archived"};
  std::vector<Field> f;
  auto add = [&](const char* name, QuorvaValue v) { f.push_back({FieldName::from_str(name), std::move(v)}); };
  // Names in ascending byte order ("_" sorts after capitals, before lower case).
  add("_creationTime", QuorvaValue::float64(1.7e12 + static_cast<double>(i)));
  add("_id", QuorvaValue::string(id.encode()));
  add("active", QuorvaValue::boolean(next(rng) & 1));
  add("age", QuorvaValue::int64(static_cast<int64_t>(next(rng) % 100)));
  add("avatar", QuorvaValue::bytes({1, 2, 3, static_cast<uint8_t>(i)}));
  add("balance", QuorvaValue::float64(static_cast<double>(next(rng) % 100000) / 100.0 + 0.01));
  add("count", QuorvaValue::int64(static_cast<int64_t>(next(rng) % 1000)));
  add("deleted", QuorvaValue::boolean(false));
  add("email", QuorvaValue::string(fmt::format("user{}@example.com", next(rng) % 100000)));
  add("lat", QuorvaValue::float64(static_cast<double>(next(rng) % 18000) / 100.0 - 90.0 + 0.005));
  add("lon", QuorvaValue::float64(static_cast<double>(next(rng) % 36000) / 100.0 - 180.0 + 0.005));
  add("name", QuorvaValue::string(fmt::format("User number {}", next(rng) % 100000)));
  add("nested", QuorvaValue::object({{FieldName::from_str("x"), QuorvaValue::int64(1)},
                                     {FieldName::from_str("y"), QuorvaValue::float64(2.5)}}));
  add("note", QuorvaValue::null());
  add("rank", QuorvaValue::int64(static_cast<int64_t>(i)));
  add("score", QuorvaValue::float64(static_cast<double>(next(rng) % 1000) + 0.5));
  add("status", QuorvaValue::string(kStatus[next(rng) % 4]));
  add("tags", QuorvaValue::array({QuorvaValue::string("red"), QuorvaValue::string("blue")}));
  add("version", QuorvaValue::int64(3));
  add("zone", QuorvaValue::string(kStatus[next(rng) % 2]));
  return QuorvaObject::try_from_sorted(std::move(f));
}

QuorvaValue deep_copy(const QuorvaValue& v);

QuorvaObject deep_copy_object(const QuorvaObject& o) {
  std::vector<Field> fields;
  fields.reserve(o.len());
  for (const auto& [name, value] : o) fields.push_back({name, deep_copy(value)});
  return QuorvaObject::try_from_sorted(std::move(fields));
}

QuorvaValue deep_copy(const QuorvaValue& v) {
  switch (v.kind()) {
    case quorva::value::Kind::String:
      return QuorvaString::try_from(std::string(v.as_string()->as_str()));
    case quorva::value::Kind::Bytes:
      return QuorvaValue::bytes(v.as_bytes()->to_vec());
    case quorva::value::Kind::Array: {
      std::vector<QuorvaValue> elements;
      elements.reserve(v.as_array()->len());
      for (const auto& e : *v.as_array()) elements.push_back(deep_copy(e));
      return QuorvaArray::try_from(std::move(elements));
    }
    case quorva::value::Kind::Object:
      return deep_copy_object(*v.as_object());
    default:
      return v;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  uint64_t rng = 0x9E3779B97F4A7C15ULL;
  std::vector<QuorvaObject> docs;
  docs.reserve(kDistinct);
  for (size_t i = 0; i < std::min(n, kDistinct); ++i) docs.push_back(make_document(rng, i));

  double best_ours = 0, best_peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    quorva::shape_inference::CountedShape shape;
    for (size_t i = 0; i < n; ++i) shape = quorva::shape_inference::insert(shape, docs[i % docs.size()]);
    const double insert_seconds = seconds_since(start);
    const uint64_t full = shape.num_values();
    const std::string text = quorva::shape_inference::to_text(shape);
    for (size_t i = 0; i < n; ++i) shape = quorva::shape_inference::remove(shape, docs[i % docs.size()]);
    double ours = static_cast<double>(n) / seconds_since(start);
    if (full != n || !shape.is_empty()) {
      std::fprintf(stderr, "shape did not come back to empty (%llu values at the top)\n",
                   static_cast<unsigned long long>(full));
      return 1;
    }

    start = Clock::now();
    uint64_t checksum = 0;
    for (size_t i = 0; i < n; ++i) {
      QuorvaObject copy = deep_copy_object(docs[i % docs.size()]);
      checksum += copy.size();
    }
    double peer = static_cast<double>(n) / seconds_since(start);
    if (checksum == 0) return 1;
    std::printf("round %d: ours %.0f documents/s (inserts %.2f s), peer %.0f documents/s (table shape: %s)\n",
                round, ours, insert_seconds, peer, text.c_str());
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, peer);
  }
  std::printf("shapes: ours %.0f, peer %.0f, ratio %.2f (documents/s, higher is better)\n",
              best_ours, best_peer, best_ours / best_peer);
  return 0;
}
