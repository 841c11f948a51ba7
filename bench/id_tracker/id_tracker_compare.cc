// Lookups in a loaded id tracker against absl::flat_hash_map holding the same ids, and loading
// the tracker's file against reading the same file with `cat`.
//   id_tracker_compare [ids]     (default 10,000,000; present and absent lookups, as many each)
// Prints one line per comparison:
//   id-tracker lookup: ours <lookups/s>, peer <lookups/s>, ratio <ours/peer> (lookups/s, ...)
//   id-tracker load: ours <MB/s>, peer <MB/s>, ratio <ours/peer> (MB/s, higher is better)
#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/id_tracker/memory_id_tracker.h"
#include "common/id_tracker/static_id_tracker.h"

extern char** environ;

namespace {

using quorva::common::id_tracker::MemoryIdTracker;
using quorva::common::id_tracker::QuorvaId;
using quorva::common::id_tracker::StaticIdTracker;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

QuorvaId random_id(std::mt19937_64& rng) {
  QuorvaId id;
  uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(a >> (8 * i));
    id[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  return id;
}

// Runs `cat path` with its output to /dev/null; the seconds it took.
double time_cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char arg0[] = "cat";
  std::string p = path;
  char* argv[] = {arg0, p.data(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot run cat\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cat failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10'000'000;
  std::mt19937_64 rng(42);
  std::vector<QuorvaId> ids(n), queries;
  for (auto& id : ids) id = random_id(rng);

  std::string dir_template =
      (std::filesystem::temp_directory_path() / "id-tracker-bench-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = dir_template;
  std::filesystem::path file = dir / "id_tracker";
  {
    auto start = Clock::now();
    MemoryIdTracker tracker;
    for (uint32_t i = 0; i < n; ++i) tracker.insert(i, ids[i]);
    double inserted = seconds_since(start);
    tracker.write_id_tracker_to_path(file);
    std::fprintf(stderr, "inserted %u ids in %.2f s, wrote the file (%ju bytes) in %.2f s\n", n,
                 inserted, static_cast<uintmax_t>(std::filesystem::file_size(file)),
                 seconds_since(start) - inserted);
  }
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;

  // Present ids in a shuffled order, then as many absent ones.
  queries = ids;
  std::shuffle(queries.begin(), queries.end(), rng);
  for (uint32_t i = 0; i < n; ++i) queries.push_back(random_id(rng));

  StaticIdTracker ours = StaticIdTracker::load_from_path(file);
  absl::flat_hash_map<QuorvaId, uint32_t> peer;
  peer.reserve(n);
  for (uint32_t i = 0; i < n; ++i) peer.emplace(ids[i], i);

  double best_ours = 1e9, best_peer = 1e9;
  for (int round = 0; round < 3; ++round) {
    uint64_t found_ours = 0, sum_ours = 0, found_peer = 0, sum_peer = 0;
    auto start = Clock::now();
    for (const auto& q : queries) {
      if (auto o = ours.lookup(q)) {
        found_ours++;
        sum_ours += *o;
      }
    }
    best_ours = std::min(best_ours, seconds_since(start));
    start = Clock::now();
    for (const auto& q : queries) {
      auto it = peer.find(q);
      if (it != peer.end()) {
        found_peer++;
        sum_peer += it->second;
      }
    }
    best_peer = std::min(best_peer, seconds_since(start));
    if (found_ours != found_peer || sum_ours != sum_peer || found_ours != n) {
      std::fprintf(stderr, "lookups disagree: %ju/%ju found\n", static_cast<uintmax_t>(found_ours),
                   static_cast<uintmax_t>(found_peer));
      return 1;
    }
  }
  double q = static_cast<double>(queries.size());
  std::printf("id-tracker lookup: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
              q / best_ours, q / best_peer, best_peer / best_ours);
  std::fflush(stdout);

  peer = {};
  // Loads from the page cache, warmed by the first round of each.
  double load_ours = 1e9, load_cat = 1e9;
  for (int round = 0; round < 6; ++round) {
    auto start = Clock::now();
    {
      StaticIdTracker t = StaticIdTracker::load_from_path(file);
      if (t.count() != n) return 1;
      load_ours = std::min(load_ours, seconds_since(start));
    }
    load_cat = std::min(load_cat, time_cat(file.string()));
  }
  std::printf("id-tracker load: ours %.0f, peer %.0f, ratio %.2f (MB/s, higher is better)\n",
              mb / load_ours, mb / load_cat, load_cat / load_ours);
  std::filesystem::remove_all(dir);
  return 0;
}
