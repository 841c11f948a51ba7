#pragma once
// Two small parts of analysis results and their stored forms:
// - `AnalyzedSourcePosition`: where a function or an HTTP route handler is defined in the
//   developer's source (module path, start line, start column), stored as
//   {"path", "start_lineno", "start_col"} (snake case: the dashboard's system functions read
//   these keys);
// - named cron specs: a (`CronIdentifier`, `CronSpec`) pair, stored as {"identifier", "spec"}.
// Both are read from document values, packed values and (also as arrays of their values) JSON
// text; every key is required, unknown keys are skipped.
#include <compare>
#include <cstdint>
#include <string>
#include <utility>

#include "model/cron_jobs/types.h"
#include "sync_types/module_path.h"
#include "value/record.h"

namespace quorva::model::modules {

struct SerializedAnalyzedSourcePosition {
  std::string path;
  uint32_t start_lineno = 0;
  uint32_t start_col = 0;
  static constexpr std::string_view kRecordName = "SerializedAnalyzedSourcePosition";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &SerializedAnalyzedSourcePosition::path),
                      value::field("start_lineno", &SerializedAnalyzedSourcePosition::start_lineno),
                      value::field("start_col", &SerializedAnalyzedSourcePosition::start_col));
  }
  friend bool operator==(const SerializedAnalyzedSourcePosition&,
                         const SerializedAnalyzedSourcePosition&) = default;
};

struct AnalyzedSourcePosition {
  sync_types::CanonicalizedModulePath path;
  uint32_t start_lineno = 0;
  uint32_t start_col = 0;

  // The path parsed as a canonical module path (".js" added when it has no extension); the
  // numbers copied unchecked.
  static AnalyzedSourcePosition try_from(SerializedAnalyzedSourcePosition s);
  SerializedAnalyzedSourcePosition to_serialized() const;

  // By path, then line, then column. An absent position orders before every present one
  // (std::optional's order).
  friend std::strong_ordering operator<=>(const AnalyzedSourcePosition& a,
                                          const AnalyzedSourcePosition& b) {
    if (auto c = a.path <=> b.path; c != 0) return c;
    if (auto c = a.start_lineno <=> b.start_lineno; c != 0) return c;
    return a.start_col <=> b.start_col;
  }
  friend bool operator==(const AnalyzedSourcePosition&, const AnalyzedSourcePosition&) = default;
};

struct SerializedNamedCronSpec {
  std::string identifier;
  cron_jobs::SerializedCronSpec spec;
  static constexpr std::string_view kRecordName = "SerializedNamedCronSpec";
  static constexpr auto record_fields() {
    return std::tuple(value::field("identifier", &SerializedNamedCronSpec::identifier),
                      value::field("spec", &SerializedNamedCronSpec::spec));
  }

  // Never fails.
  static SerializedNamedCronSpec from_pair(const cron_jobs::CronIdentifier& identifier,
                                           const cron_jobs::CronSpec& spec);
  // The identifier first (its error ends the conversion before the spec is looked at), then the
  // spec.
  std::pair<cron_jobs::CronIdentifier, cron_jobs::CronSpec> try_into() &&;

  friend bool operator==(const SerializedNamedCronSpec&, const SerializedNamedCronSpec&) = default;
};

}  // namespace quorva::model::modules
