// Runs a script workload (the runtime's classes, or its ops through `Quorva.op(...)`) in a
// request scope on a pool isolate, the way node_side.js runs the same workload under Node: the
// workload defines `caseNames`, `caseUnits(name)` and `runCase(name, reps)`, which may give a
// promise (the microtasks run after each call).
//
//   script_ops_compare <workload.js> [seconds per round] [data.json as `data`]
// Each case runs in rounds of `seconds`; the best round counts. Prints a line per case:
// `<case>\t<units/s>\t<checksum of the last run>`.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/testing/request_scope_harness.h"

namespace {

using namespace quorva::isolate;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

std::optional<std::string> read_file(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs `source`; exits when it threw or was terminated.
std::string must_run(testing::ScopeHarness& h, const std::string& source) {
  testing::ScopeHarness::Result r = h.run(source, "quorva:/bench.js");
  if (r.terminated || r.text.rfind("threw: ", 0) == 0) {
    std::fprintf(stderr, "%s failed: %s\n", source.substr(0, 60).c_str(),
                 r.terminated ? "terminated" : r.text.c_str());
    std::exit(1);
  }
  return r.text;
}

// Runs `expr` (a call that may give a promise), then its microtasks; gives the text of the value it
// settled to, and exits when it threw, was rejected or did not settle.
std::string settle(testing::ScopeHarness& h, const std::string& expr) {
  must_run(h, "globalThis.__settled = undefined; Promise.resolve(" + expr + ").then("
              "(v) => { globalThis.__settled = String(v); }, "
              "(e) => { globalThis.__settled = 'threw: ' + e; });");
  return must_run(h, "globalThis.__settled === undefined ? 'threw: did not settle' : "
                     "globalThis.__settled");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <workload.js> [seconds per round] [data.json]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::optional<std::string> workload = read_file(argv[1]);
  std::optional<std::string> data = argc > 3 ? read_file(argv[3]) : std::string("null");
  if (!workload || !data) {
    std::fprintf(stderr, "cannot read %s\n", workload ? argv[3] : argv[1]);
    return 2;
  }

  testing::ScopeHarness h;
  // Workloads may sign and generate keys, as actions do.
  h.log->crypto_rng_source = testing::prod_runtime();
  must_run(h, "var data = " + *data + ";");
  must_run(h, *workload);
  const int cases = std::stoi(must_run(h, "caseNames.length"));
  for (int c = 0; c < cases; ++c) {
    const std::string name = must_run(h, "caseNames[" + std::to_string(c) + "]");
    const std::string quoted = "\"" + name + "\"";
    const double units = std::stod(must_run(h, "caseUnits(" + quoted + ")"));
    // Enough repetitions per call that one call takes 20 ms or more.
    int reps = 1;
    for (;;) {
      auto start = Clock::now();
      settle(h, "runCase(" + quoted + ", " + std::to_string(reps) + ")");
      if (Clock::now() - start >= std::chrono::milliseconds(20) || reps >= (1 << 20)) break;
      reps *= 2;
    }
    const std::string call = "runCase(" + quoted + ", " + std::to_string(reps) + ")";
    std::string checksum;
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration<double>(seconds);
      uint64_t calls = 0;
      do {
        checksum = settle(h, call);
        ++calls;
      } while (Clock::now() < end);
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      best = std::max(best, units * reps * static_cast<double>(calls) / elapsed);
    }
    std::printf("%s\t%.1f\t%s\n", name.c_str(), best, checksum.c_str());
    std::fflush(stdout);
  }
  return 0;
}
