// Document values through their internal JSON form against Boost.JSON, on the generated corpus of
// the JSON benchmark, in one run: ours reads each document into a checked document value (field
// names, sizes and limits checked) and writes the value back as compact internal-form JSON; the
// peer parses the same bytes into its DOM and serializes it.
//   bench_values_json_compare [megabytes] [runs]
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/corpus.h"
#include "value/value_json.h"

namespace {

template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> docs = quorva::bench::make_json_corpus(megabytes << 20);
  size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  double mb = static_cast<double>(bytes) / 1e6;
  std::fprintf(stderr, "corpus: %zu documents, %.1f MB\n", docs.size(), mb);

  // Every document must read in both; the value written must read back to the same value.
  for (size_t i = 0; i < docs.size(); i += 97) {
    quorva::value::QuorvaValue v = quorva::value::json_deserialize(docs[i]);
    if (quorva::value::json_deserialize(quorva::value::json_serialize(v)) != v) {
      std::fprintf(stderr, "document %zu does not round-trip\n", i);
      return 1;
    }
  }

  size_t out_ours = 0, out_peer = 0;
  double ours = best_seconds(runs, [&] {
    for (const auto& d : docs) {
      quorva::value::QuorvaValue v = quorva::value::json_deserialize(d);
      out_ours += quorva::value::json_serialize(v).size();
    }
  });
  double peer = best_seconds(runs, [&] {
    for (const auto& d : docs) out_peer += boost::json::serialize(boost::json::parse(d)).size();
  });
  // Where our time goes: reading alone, and writing alone from values read beforehand.
  std::vector<quorva::value::QuorvaValue> values;
  values.reserve(docs.size());
  double read_only = best_seconds(1, [&] {
    values.clear();
    for (const auto& d : docs) values.push_back(quorva::value::json_deserialize(d));
  });
  double write_only = best_seconds(runs, [&] {
    for (const auto& v : values) out_ours += quorva::value::json_serialize(v).size();
  });
  std::fprintf(stderr, "ours: read %.1f MB/s, write %.1f MB/s\n", mb / read_only, mb / write_only);
  std::fprintf(stderr, "written: ours %zu bytes, Boost.JSON %zu bytes\n", out_ours / (2 * runs),
               out_peer / runs);
  double ours_mbs = mb / ours;
  double peer_mbs = mb / peer;
  std::printf("values json vs Boost.JSON: ours %.1f, peer %.1f, ratio %.3f (MB/s, higher is better)\n",
              ours_mbs, peer_mbs, ours_mbs / peer_mbs);
  return 0;
}
