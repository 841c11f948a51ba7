// Payload storage and keyword filtering over 1M points (fixed seed), one thread, after a warm-up:
//   payload read: `read_payload` of the on-disk payload storage at 1M random offsets, against
//     RocksDB `Get` on the same column family handle with the same keys and the same CBOR
//     decoding; each payload holds three base64 keyword fields and "_ts", as vector index
//     segments store them;
//   keyword filter: `query_points` of a keyword match selecting 1%, 10% and 50% of the points
//     through the immutable map index of a read-only payload index, against looking the keyword
//     up in an absl::flat_hash_map of keyword to offsets and copying them out. Both must give the
//     same points.
//
//   payload_compare [points]
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vector_engine/segment/id_tracker/simple_id_tracker.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/payload_storage/payload_storage.h"

namespace {

namespace fs = std::filesystem;
using namespace quorva;
using namespace quorva::segment;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string base64url(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

void print_ratio(const char* topic, double ours, double peer, const char* unit) {
  std::printf("%s: ours %.0f, peer %.0f, ratio %.3f (%s, higher is better)\n", topic, ours, peer,
              ours / peer, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  char tmpl[] = "/tmp/quorva-payload-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::mt19937_64 gen(20261227);

  DbHandle db = open_db(dir / "segment", {});
  auto tracker_cell = make_shared_cell<std::unique_ptr<IdTracker>>(SimpleIdTracker::open(db));
  OnDiskPayloadStorage disk = OnDiskPayloadStorage::open(db);
  // Point p: its keyword fields k1, k10, k50 hold "yes" for 1%, 10% and 50% of the points.
  std::vector<std::string> k1(n), k10(n), k50(n);
  {
    std::uniform_int_distribution<int> percent(0, 99);
    for (uint32_t p = 0; p < n; ++p) {
      Payload payload;
      const int r = percent(gen);
      k1[p] = r < 1 ? "yes" : "no";
      k10[p] = r < 10 ? "yes" : "no";
      k50[p] = r < 50 ? "yes" : "no";
      payload.push_back("k1", json::Value(base64url(k1[p])));
      payload.push_back("k10", json::Value(base64url(k10[p])));
      payload.push_back("k50", json::Value(base64url(k50[p])));
      payload.push_back("_ts", json::Value(uint64_t{1766800000000000000ull} + p));
      disk.update_storage(p, payload);
      (*tracker_cell->borrow_mut())->set_link(ExtendedPointId(uint64_t{p}), p);
    }
    disk.column().flusher()();
  }

  // ---- payload read.
  std::vector<uint32_t> offsets(n);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  for (auto& o : offsets) o = pick(gen);
  rocksdb::ColumnFamilyHandle* cf = db->cf(kDbPayloadCf);
  size_t sink = 0;
  auto ours_read = [&] {
    const auto t = Clock::now();
    for (uint32_t o : offsets) sink += disk.read_payload(o)->size();
    return offsets.size() / seconds_since(t);
  };
  auto peer_read = [&] {
    const auto t = Clock::now();
    std::string value;
    for (uint32_t o : offsets) {
      const std::string key = payload_key(o);
      if (!db->db()->Get(rocksdb::ReadOptions(), cf, key, &value).ok()) std::abort();
      sink +=
          decode_payload(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()))
              .size();
    }
    return offsets.size() / seconds_since(t);
  };
  ours_read();
  peer_read();
  double ours = 0, peer = 0;
  for (int round = 0; round < 3; ++round) {
    ours = std::max(ours, ours_read());
    peer = std::max(peer, peer_read());
  }
  print_ratio("payload read", ours, peer, "reads/s");

  // ---- keyword filter.
  auto storage_cell = make_shared_cell<PayloadStorageEnum>(OnDiskPayloadStorage::open(db));
  const fs::path index_path = dir / "payload_index";
  {
    auto index = StructPayloadIndex::open(storage_cell, tracker_cell, index_path, true);
    for (const char* field : {"k1", "k10", "k50"})
      index->set_indexed(JsonPathV2(field), PayloadSchemaType::kKeyword);
    index->flusher()();
  }
  auto index = StructPayloadIndex::open_read_only(storage_cell, tracker_cell, index_path);
  const std::string yes = base64url("yes");
  for (const auto& [field, values] :
       {std::pair{"k1", &k1}, std::pair{"k10", &k10}, std::pair{"k50", &k50}}) {
    absl::flat_hash_map<std::string, std::vector<uint32_t>> peer_map;
    for (uint32_t p = 0; p < n; ++p) peer_map[base64url((*values)[p])].push_back(p);
    FieldCondition c;
    c.key = JsonPathV2(field);
    c.match = Match::keyword(yes);
    Filter filter;
    filter.must = std::vector{Condition::make_field(c)};
    std::vector<uint32_t> got, want;
    // Each figure is the best of five rounds of at least 0.2 s of repeated queries.
    auto rate = [](auto&& query) {
      const auto t = Clock::now();
      size_t points = 0;
      do {
        points += query();
      } while (seconds_since(t) < 0.2);
      return points / seconds_since(t);
    };
    auto ours_filter = [&] {
      return rate([&] {
        got = index->query_points(filter);
        return got.size();
      });
    };
    auto peer_filter = [&] {
      return rate([&] {
        auto it = peer_map.find(yes);
        want.assign(it->second.begin(), it->second.end());
        return want.size();
      });
    };
    ours_filter();
    peer_filter();
    double o = 0, q = 0;
    for (int round = 0; round < 5; ++round) {
      o = std::max(o, ours_filter());
      q = std::max(q, peer_filter());
    }
    std::sort(got.begin(), got.end());
    if (got != want) {
      std::fprintf(stderr, "keyword filter %s: different points\n", field);
      return 1;
    }
    const std::string topic =
        std::string("keyword filter ") + (field == std::string("k1")    ? "1%"
                                          : field == std::string("k10") ? "10%"
                                                                        : "50%");
    print_ratio(topic.c_str(), o, q, "points/s");
  }
  index.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return sink == 0 ? 1 : 0;
}
