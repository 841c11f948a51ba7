// Our JSON reader against simdjson's DOM parser, and our read + write round trip against
// Boost.JSON's parse + serialize, on the same generated documents, in one run.
//   bench_json_compare [megabytes] [rounds]
#include <boost/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corpus.h"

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

void report(const char* topic, double mb, double ours_s, double peer_s) {
  double ours = mb / ours_s;
  double peer = mb / peer_s;
  std::printf("%s: ours %.1f, peer %.1f, ratio %.3f (MB/s, higher is better)\n", topic, ours, peer,
              ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> docs = quorva::bench::make_json_corpus(megabytes << 20);
  std::vector<simdjson::padded_string> padded;
  size_t bytes = 0;
  for (const auto& d : docs) {
    padded.emplace_back(d);
    bytes += d.size();
  }
  double mb = static_cast<double>(bytes) / 1e6;
  std::fprintf(stderr, "corpus: %zu documents, %.1f MB\n", docs.size(), mb);

  // Every document must read in both, and agree on the member count of the root. The four
  // measurements take turns, round after round, so that a change in the machine's load falls on
  // all of them alike; each keeps its best round.
  simdjson::dom::parser sj;
  size_t checksum_ours = 0, checksum_peer = 0;
  size_t out_ours = 0, out_peer = 0;
  auto ours_parse_once = [&] {
    for (const auto& d : padded) {
      quorva::json::Value v = quorva::json::parse(std::string_view(d.data(), d.size()));
      checksum_ours += v.is_array() ? v.as_array().size() : v.as_object().size();
    }
  };
  auto peer_parse_once = [&] {
    for (const auto& d : padded) {
      simdjson::dom::element e;
      if (sj.parse(d).get(e) != simdjson::SUCCESS) {
        std::fprintf(stderr, "simdjson refused a document\n");
        std::exit(1);
      }
      checksum_peer += e.is_array() ? simdjson::dom::array(e).size() : simdjson::dom::object(e).size();
    }
  };
  auto ours_trip_once = [&] {
    std::string out;
    for (const auto& d : docs) {
      out.clear();
      quorva::json::Writer(out).value(quorva::json::parse(d));
      out_ours += out.size();
    }
  };
  auto peer_trip_once = [&] {
    for (const auto& d : docs) {
      std::string out = boost::json::serialize(boost::json::parse(d));
      out_peer += out.size();
    }
  };
  double ours_parse = 1e300, peer_parse = 1e300, ours_trip = 1e300, peer_trip = 1e300;
  for (int i = 0; i < runs; ++i) {
    ours_parse = std::min(ours_parse, best_seconds(1, ours_parse_once));
    peer_parse = std::min(peer_parse, best_seconds(1, peer_parse_once));
    ours_trip = std::min(ours_trip, best_seconds(1, ours_trip_once));
    peer_trip = std::min(peer_trip, best_seconds(1, peer_trip_once));
  }
  if (checksum_ours != checksum_peer) {
    std::fprintf(stderr, "readers disagree: %zu vs %zu\n", checksum_ours, checksum_peer);
    return 1;
  }
  std::fprintf(stderr, "written: ours %zu bytes, Boost.JSON %zu bytes\n", out_ours / runs, out_peer / runs);

  report("json parse vs simdjson", mb, ours_parse, peer_parse);
  report("json round trip vs Boost.JSON", mb, ours_trip, peer_trip);
  return 0;
}
