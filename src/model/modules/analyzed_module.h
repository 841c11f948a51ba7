#pragma once
// What the analysis of one deployed module found: its functions, its HTTP routes (the router
// module only), its cron jobs (the crons module only), the position of the module's own source
// in its source map, and whether it opted in to execution-context reuse.
//
// Stored form `SerializedAnalyzedModule` (document value, packed value, push JSON), keys in this
// order: "functions" (required), "httpRoutes", "cronSpecs" and "sourceMapped" (written as null
// when absent), then "reuseContext" only when true (a boolean; null is refused). "sourceMapped"
// is a second copy of the lists with "sourceIndex" first, written whenever the source index is
// known; reading takes only its "sourceIndex" (the copy's lists are read, then dropped without
// being converted).
//
// The module map of the push protocol is a JSON object from module path text to
// `SerializedAnalyzedModule`; a path named twice keeps the later module.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/cron_jobs/types.h"
#include "model/modules/analyzed_function.h"
#include "model/modules/http_routes.h"
#include "model/modules/source_position.h"
#include "value/heap_size.h"
#include "value/record.h"

namespace quorva::model::modules {

struct SerializedMappedModule {
  std::optional<uint32_t> source_index;
  std::vector<SerializedAnalyzedFunction> functions;
  std::optional<std::vector<SerializedAnalyzedHttpRoute>> http_routes;
  std::optional<std::vector<SerializedNamedCronSpec>> cron_specs;
  static constexpr std::string_view kRecordName = "SerializedMappedModule";
  static constexpr auto record_fields() {
    using S = SerializedMappedModule;
    return std::tuple(
        value::field("sourceIndex", &S::source_index), value::field("functions", &S::functions),
        value::field("httpRoutes", &S::http_routes), value::field("cronSpecs", &S::cron_specs));
  }
};

struct SerializedAnalyzedModule {
  std::vector<SerializedAnalyzedFunction> functions;
  std::optional<std::vector<SerializedAnalyzedHttpRoute>> http_routes;
  std::optional<std::vector<SerializedNamedCronSpec>> cron_specs;
  std::optional<SerializedMappedModule> source_mapped;
  bool reuse_context = false;
  static bool is_false(const bool& b) { return !b; }
  static constexpr std::string_view kRecordName = "SerializedAnalyzedModule";
  static constexpr auto record_fields() {
    using S = SerializedAnalyzedModule;
    return std::tuple(
        value::field("functions", &S::functions), value::field("httpRoutes", &S::http_routes),
        value::field("cronSpecs", &S::cron_specs), value::field("sourceMapped", &S::source_mapped),
        value::field("reuseContext", &S::reuse_context).or_default().skip_if(is_false));
  }
};

using CronSpecs = value::WithHeapSize<std::map<cron_jobs::CronIdentifier, cron_jobs::CronSpec>>;

struct AnalyzedModule {
  value::WithHeapSize<std::vector<AnalyzedFunction>> functions;
  std::optional<AnalyzedHttpRoutes> http_routes;
  std::optional<CronSpecs> cron_specs;
  std::optional<uint32_t> source_index;
  bool reuse_context = false;

  // In order: the functions, the routes, the crons (ordered by identifier; of two entries naming
  // the same cron the later stays), the source index from "sourceMapped", the flag. The first
  // element that fails to convert ends it.
  static AnalyzedModule try_from(SerializedAnalyzedModule s);
  // The stored form; "sourceMapped" holds a copy of the lists when the source index is known.
  SerializedAnalyzedModule to_serialized() const;
  // The copy with "sourceIndex"; fails with "source_index must be set to be serializing into
  // SerializedMappedModule" without a source index.
  SerializedMappedModule to_mapped() const;

  // In order: the flag, the functions, the routes (absent and empty differ), the crons, the
  // source index. Heap-size counters are never compared.
  friend bool operator==(const AnalyzedModule& a, const AnalyzedModule& b);
};

// The module map of the push protocol, read from and written to JSON text.
using SerializedModuleMap = std::map<std::string, SerializedAnalyzedModule>;

}  // namespace quorva::model::modules
