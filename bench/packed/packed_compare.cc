// One field of a packed 50-field document looked up in place (open the root, binary-search the
// keys, open the value) against the way without the lazy reader: unpack the whole document into
// a QuorvaValue and look the field up there. Both read the same field of the same buffer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "packed_value/packed_value.h"
#include "bench_doc.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pv = quorva::packed_value;
namespace value = quorva::value;

template <class T>
void escape(T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// Best of `reps` runs of `n` calls of `f`, as calls per second.
template <class F>
double best_rate(int reps, int n, F f) {
  double best = 0;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, n / secs);
  }
  return best;
}

}  // namespace

int main() {
  pv::PackedValue packed = pv::PackedValue::pack_object(pv::bench::fifty_field_document());
  constexpr std::string_view kField = "field37";  // a string field in the second half

  // Both sides must find the same text.
  std::string_view lazy = packed.open().object().get(kField)->string().as_str();
  value::QuorvaValue whole = packed.to_value();
  if (lazy != whole.as_object()->get(kField)->as_string()->as_str()) {
    std::fprintf(stderr, "lookups disagree\n");
    return 1;
  }

  double ours = best_rate(5, 2'000'000, [&] {
    std::optional<pv::OpenedValue> v = packed.open().object().get(kField);
    size_t len = v->string().as_str().size();
    escape(len);
  });
  double peer = best_rate(5, 50'000, [&] {
    value::QuorvaValue doc = packed.to_value();
    size_t len = doc.as_object()->get(kField)->as_string()->len();
    escape(len);
  });
  std::printf("document: 50 fields, %zu packed bytes; field %s\n", packed.bytes().size(),
              std::string(kField).c_str());
  std::printf("packed lookup vs unpack: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
              ours, peer, ours / peer);
  return 0;
}
