// Throughput of checking values against their validators, against parsing the same values' JSON
// text (the internal form document bodies are kept in) with our JSON reader into a tree. Checking
// runs on every insert and every function argument, so it should cost no more than reading the
// document did.
//
// Two loads: a ~1 KB document (20 fields, a nested object, an array of 20 integers) against its
// object validator, and the eight members of a discriminated union (objects told apart by a
// literal `kind` field) taken in turn against the union validator, so that on average half the
// members are tried before the one that matches.
//
// A successful check must not touch the heap: operator new is replaced here and counts while the
// check loops run; one allocation aborts the run.
//
//   validate_compare [checks per round]
// Prints one line per round and, last, one comparison line per load (best round for each side).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/schemas/validation_error.h"
#include "common/schemas/validator.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "value/table_mapping.h"
#include "value/value.h"
#include "value/value_json.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

// GCC pairs the inlined delete with the library's new and warns; both here use malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using quorva::common::schemas::FieldValidator;
using quorva::common::schemas::LiteralValidator;
using quorva::common::schemas::ObjectValidator;
using quorva::common::schemas::ValidationError;
using quorva::common::virtual_system_mapping::VirtualSystemMapping;
using quorva::value::QuorvaValue;
using V = quorva::common::schemas::Validator;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

V obj(std::vector<std::pair<std::string, FieldValidator>> fields) {
  ObjectValidator::Map m;
  for (auto& [n, f] : fields) m.emplace(quorva::value::IdentifierFieldName::from_str(n), std::move(f));
  return V::object(ObjectValidator(std::move(m)));
}
FieldValidator req(V v) { return FieldValidator::required(std::move(v)); }
FieldValidator opt(V v) { return FieldValidator::optional_of(std::move(v)); }
V lit_s(std::string_view s) {
  return V::literal(LiteralValidator::string(quorva::value::QuorvaString::try_from(s)));
}
V uni(std::vector<V> m) { return V::union_of(std::move(m)); }

QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
QuorvaValue D(double d) { return QuorvaValue::float64(d); }
QuorvaValue B(bool b) { return QuorvaValue::boolean(b); }
QuorvaValue O(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  quorva::value::FieldMap m;
  for (auto& [n, v] : fields) m.emplace(quorva::value::FieldName::from_str(n), std::move(v));
  return QuorvaValue::object(std::move(m));
}
QuorvaValue A(std::vector<QuorvaValue> e) { return quorva::value::QuorvaArray::try_from(std::move(e)); }

// ---- the document load

V document_validator() {
  return obj({
      {"title", req(V::string())},
      {"body", req(V::string())},
      {"author", req(V::string())},
      {"email", req(V::string())},
      {"slug", req(V::string())},
      {"locale", req(V::string())},
      {"status", req(uni({lit_s("draft"), lit_s("published"), lit_s("archived")}))},
      {"priority", req(V::int64())},
      {"score", req(V::float64())},
      {"views", req(V::float64())},
      {"rating", req(uni({V::float64(), V::int64()}))},
      {"published", req(V::boolean())},
      {"pinned", req(V::boolean())},
      {"archivedAt", opt(uni({V::float64(), V::null()}))},
      {"createdAt", req(V::float64())},
      {"updatedAt", req(V::float64())},
      {"tags", req(V::array(V::string()))},
      {"notes", opt(V::string())},
      {"meta", req(obj({{"source", req(V::string())},
                        {"version", req(V::int64())},
                        {"region", req(V::string())},
                        {"flags", req(obj({{"beta", req(V::boolean())}, {"internal", req(V::boolean())}}))}}))},
      {"samples", req(V::array(V::int64()))},
  });
}

QuorvaValue document(bool spoil) {
  std::vector<QuorvaValue> samples;
  for (int64_t i = 0; i < 20; ++i) samples.push_back(I(i * 7919 - 40000));
  // A float among the integers: the check must find it at ".samples[5]".
  if (spoil) samples[5] = D(5.0);
  return O({
      {"title", S("Checks")},
      {"body", S("Checked before it is accepted.")},
      {"author", S("Ada")},
      {"email", S("ada@x.io")},
      {"slug", S("checks")},
      {"locale", S("en-GB")},
      {"status", S("published")},
      {"priority", I(3)},
      {"score", D(0.875)},
      {"views", D(12345.0)},
      {"rating", D(4.5)},
      {"published", B(true)},
      {"pinned", B(false)},
      {"archivedAt", QuorvaValue::null()},
      {"createdAt", D(1765000000123.0)},
      {"updatedAt", D(1765000456789.0)},
      {"tags", A({S("db"), S("perf"), S("io")})},
      {"notes", S("ok")},
      {"meta", O({{"source", S("api")},
                  {"version", I(7)},
                  {"region", S("eu")},
                  {"flags", O({{"beta", B(true)}, {"internal", B(false)}})}})},
      {"samples", A(std::move(samples))},
  });
}

// ---- the union load: eight objects told apart by `kind`

constexpr int kMembers = 8;

V union_validator() {
  std::vector<V> members;
  for (int k = 0; k < kMembers; ++k) {
    std::string kind = "event" + std::to_string(k);
    members.push_back(obj({{"kind", req(lit_s(kind))},
                           {"at", req(V::float64())},
                           {"user", req(V::string())},
                           {"count", req(V::int64())},
                           {"note", opt(V::string())}}));
  }
  return uni(std::move(members));
}

std::vector<QuorvaValue> union_values() {
  std::vector<QuorvaValue> out;
  for (int k = 0; k < kMembers; ++k) {
    out.push_back(O({{"kind", S("event" + std::to_string(k))},
                     {"at", D(1765000000000.0 + k)},
                     {"user", S("user-" + std::to_string(k * 31))},
                     {"count", I(k * 11)},
                     {"note", S("a short note")}}));
  }
  return out;
}

// ---- timing

struct Env {
  std::optional<quorva::value::NamespacedTableMapping> mapping;
  VirtualSystemMapping virtual_tables;
};

// Checks values[i % n] `ops` times; aborts on a failed check or on any allocation.
double run_checks(const char* load, const V& v, const std::vector<QuorvaValue>& values, uint64_t ops,
                  const Env& env) {
  size_t failures = 0;
  size_t n = values.size();
  g_allocations = 0;
  g_counting = true;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < ops; ++i) {
    if (v.check_value(values[i % n], *env.mapping, env.virtual_tables).has_value()) ++failures;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  g_counting = false;
  if (failures != 0) {
    std::fprintf(stderr, "validate %s: %zu checks failed that should have passed\n", load, failures);
    std::abort();
  }
  if (size_t a = g_allocations.load(); a != 0) {
    std::fprintf(stderr, "validate %s: %zu heap allocations in %llu successful checks\n", load, a,
                 static_cast<unsigned long long>(ops));
    std::abort();
  }
  return static_cast<double>(ops) / secs;
}

// Parses texts[i % n] into a tree `ops` times.
double run_parses(const std::vector<std::string>& texts, uint64_t ops) {
  size_t members = 0;
  size_t n = texts.size();
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < ops; ++i) {
    quorva::json::Value tree = quorva::json::parse(texts[i % n]);
    members += tree.is_object() ? 1 : 0;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (members != ops) std::abort();
  return static_cast<double>(ops) / secs;
}

struct Load {
  const char* name;
  V validator;
  std::vector<QuorvaValue> values;
  std::vector<std::string> texts;
  double best_ours = 0;
  double best_peer = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t ops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400'000;
  if (ops < kMembers) ops = kMembers;

  Env env;
  {
    quorva::value::TableMapping m;
    env.mapping.emplace(m.namespace_view(quorva::value::TableNamespace::global()));
  }

  std::vector<Load> loads;
  loads.push_back({"document", document_validator(), {document(false)}, {}});
  loads.push_back({"union", union_validator(), union_values(), {}});
  for (Load& l : loads) {
    size_t bytes = 0;
    for (const QuorvaValue& v : l.values) {
      l.texts.push_back(quorva::value::json_serialize(v));
      bytes += l.texts.back().size();
    }
    std::printf("%s: %zu value(s), %zu bytes of JSON text on average\n", l.name, l.values.size(),
                bytes / l.values.size());
  }

  // The allocation count must be in effect: a parse allocates.
  g_allocations = 0;
  g_counting = true;
  quorva::json::parse(loads[0].texts[0]);
  g_counting = false;
  if (g_allocations.load() == 0) {
    std::fprintf(stderr, "validate: the replaced operator new does not see allocations\n");
    return 1;
  }

  // The checks must be real: a spoiled document and a union value of no member fail, with the
  // error where it belongs.
  {
    auto e = loads[0].validator.check_value(document(true), *env.mapping, env.virtual_tables);
    if (!e || e->context().display() != "Path: .samples[5]") {
      std::fprintf(stderr, "validate document: the spoiled document was not refused at .samples[5]\n");
      return 1;
    }
    QuorvaValue stray = O({{"kind", S("event9")}, {"at", D(1.0)}, {"user", S("u")}, {"count", I(1)}});
    if (!loads[1].validator.check_value(stray, *env.mapping, env.virtual_tables)) {
      std::fprintf(stderr, "validate union: a value of no member was accepted\n");
      return 1;
    }
  }

  for (int round = 0; round < kRounds; ++round) {
    for (Load& l : loads) {
      double ours = run_checks(l.name, l.validator, l.values, ops, env);
      double peer = run_parses(l.texts, ops);
      std::printf("round %d %s: ours %.0f checks/s, peer %.0f parses/s\n", round + 1, l.name, ours, peer);
      l.best_ours = std::max(l.best_ours, ours);
      l.best_peer = std::max(l.best_peer, peer);
    }
  }
  for (const Load& l : loads) {
    std::printf("validate %s vs parse: ours %.0f, peer %.0f, ratio %.2f (operations/s, higher is better)\n",
                l.name, l.best_ours, l.best_peer, l.best_ours / l.best_peer);
  }
  return 0;
}
