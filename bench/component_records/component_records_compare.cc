// Throughput of reading the stored records of `_components` documents straight from their packed
// buffers (field matching, pair lists, tagged bindings and resources, texts copied out), against
// the physical limit of a raw walk that opens every node of the same buffers and touches every
// key and every text without building anything.
//
// The load: 10,000 child component documents, each with `_id`, `_creationTime`, a definition id,
// a parent, a name, three value arguments, three environment bindings (two literal, one naming a
// variable), a state and a null HTTP prefix.
//
//   component_records_compare [documents]
// Prints one line per round and, last, the comparison line (best round for each side).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "packed_value/opened_serde.h"
#include "packed_value/packed_value.h"
#include "value/value.h"

namespace {

using quorva::value::QuorvaValue;
using Clock = std::chrono::steady_clock;
namespace cc = quorva::common::components;
namespace pv = quorva::packed_value;

constexpr int kRounds = 5;

QuorvaValue S(const std::string& s) { return QuorvaValue::string(s); }
QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
QuorvaValue O(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  quorva::value::FieldMap m;
  for (auto& [n, v] : fields) m.emplace(quorva::value::FieldName::from_str(n), std::move(v));
  return QuorvaValue::object(std::move(m));
}

pv::PackedValue document(size_t i) {
  std::string n = std::to_string(i);
  auto resource = [](std::string json) { return O({{"type", S("value")}, {"value", S(json)}}); };
  QuorvaValue doc = O({
      {"_id", S("jd7" + std::string(28, 'a') + n.substr(0, 1))},
      {"_creationTime", QuorvaValue::float64(1.7e12 + static_cast<double>(i))},
      {"definitionId", S("kg2" + std::string(28, 'b') + n.substr(0, 1))},
      {"parent", S("kh5" + std::string(28, 'c') + n.substr(0, 1))},
      {"name", S("component_" + n)},
      {"args",
       A({A({S("limit"), resource("{\"$integer\":\"ZAAAAAAAAAA=\"}")}),
          A({S("mode"), resource("\"fast\"")}), A({S("owner"), resource("\"team-" + n + "\"")})})},
      {"env", A({A({S("API_KEY"), O({{"type", S("envVar")}, {"name", S("PARENT_API_KEY")}})}),
                 A({S("REGION"), O({{"type", S("value")}, {"value", S("eu-west-1")}})}),
                 A({S("TIER"), O({{"type", S("value")}, {"value", S("gold")}})})})},
      {"state", S("active")},
      {"httpPrefix", QuorvaValue::null()},
  });
  return pv::PackedValue::pack_object(*doc.as_object());
}

// Opens every node and touches every key and text; returns a checksum so nothing is elided.
size_t walk(const pv::OpenedValue& v) {
  switch (v.kind()) {
    case quorva::value::Kind::String:
      return v.str().size();
    case quorva::value::Kind::Bytes:
      return v.bytes().size();
    case quorva::value::Kind::Int64:
      return static_cast<size_t>(v.int64());
    case quorva::value::Kind::Float64:
      return static_cast<size_t>(v.float64() > 0);
    case quorva::value::Kind::Boolean:
      return v.boolean() ? 1 : 0;
    case quorva::value::Kind::Null:
      return 1;
    case quorva::value::Kind::Array: {
      size_t sum = 0;
      for (size_t i = 0; i < v.len(); ++i) sum += walk(v.element(i));
      return sum;
    }
    case quorva::value::Kind::Object: {
      size_t sum = 0;
      for (size_t i = 0; i < v.len(); ++i) sum += v.field_name(i).size() + walk(v.field_value(i));
      return sum;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) : 10000;
  std::vector<pv::PackedValue> docs;
  docs.reserve(count);
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    docs.push_back(document(i));
    bytes += docs.back().bytes().size();
  }
  std::printf("%zu packed component documents, %zu bytes on average\n", count, bytes / count);

  // The records read must be the documents written.
  auto first = docs[0].parse([](quorva::value::serde::Deserializer& d) {
    return quorva::value::read<cc::SerializedComponentMetadata>(d);
  });
  if (first.name != std::optional<std::string>("component_0") || !first.env ||
      first.env->size() != 3 || !first.args || first.args->size() != 3) {
    std::fprintf(stderr, "component records: the first document did not read back\n");
    return 1;
  }

  double best_ours = 0;
  double best_peer = 0;
  size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (const auto& doc : docs) {
      auto record = doc.parse([](quorva::value::serde::Deserializer& d) {
        return quorva::value::read<cc::SerializedComponentMetadata>(d);
      });
      sink += record.definition_id.size() + record.env->size();
    }
    double ours =
        static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (const auto& doc : docs) sink += walk(doc.open());
    double peer =
        static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("round %d: ours %.0f records/s, raw walk %.0f documents/s\n", round + 1, ours,
                peer);
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, peer);
  }
  if (sink == 0) std::printf("\n");
  std::printf(
      "component records vs raw walk: ours %.0f, peer %.0f, ratio %.2f (documents/s, higher is "
      "better)\n",
      best_ours, best_peer, best_ours / best_peer);
  return 0;
}
