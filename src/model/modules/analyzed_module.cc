#include "model/modules/analyzed_module.h"

#include <algorithm>
#include <utility>

#include "base/error/error.h"

namespace quorva::model::modules {

namespace {

std::vector<SerializedAnalyzedFunction> serialize_functions(
    const value::WithHeapSize<std::vector<AnalyzedFunction>>& functions) {
  std::vector<SerializedAnalyzedFunction> out;
  out.reserve(functions.size());
  for (const AnalyzedFunction& f : functions) out.push_back(f.to_serialized());
  return out;
}

std::optional<std::vector<SerializedAnalyzedHttpRoute>> serialize_routes(
    const std::optional<AnalyzedHttpRoutes>& routes) {
  if (!routes.has_value()) return std::nullopt;
  std::vector<SerializedAnalyzedHttpRoute> out;
  out.reserve(routes->size());
  for (const AnalyzedHttpRoute& r : routes->routes()) out.push_back(r.to_serialized());
  return out;
}

std::optional<std::vector<SerializedNamedCronSpec>> serialize_crons(
    const std::optional<CronSpecs>& crons) {
  if (!crons.has_value()) return std::nullopt;
  std::vector<SerializedNamedCronSpec> out;
  out.reserve(crons->size());
  for (const auto& [id, spec] : *crons) out.push_back(SerializedNamedCronSpec::from_pair(id, spec));
  return out;
}

}  // namespace

AnalyzedModule AnalyzedModule::try_from(SerializedAnalyzedModule s) {
  AnalyzedModule m;
  std::vector<AnalyzedFunction> functions;
  functions.reserve(s.functions.size());
  for (SerializedAnalyzedFunction& f : s.functions) {
    functions.push_back(AnalyzedFunction::try_from(std::move(f)));
  }
  m.functions = value::WithHeapSize<std::vector<AnalyzedFunction>>(std::move(functions));

  if (s.http_routes.has_value()) {
    std::vector<AnalyzedHttpRoute> routes;
    routes.reserve(s.http_routes->size());
    for (SerializedAnalyzedHttpRoute& r : *s.http_routes) {
      routes.push_back(AnalyzedHttpRoute::try_from(std::move(r)));
    }
    m.http_routes.emplace(std::move(routes));
  }

  if (s.cron_specs.has_value()) {
    std::vector<std::pair<cron_jobs::CronIdentifier, cron_jobs::CronSpec>> pairs;
    pairs.reserve(s.cron_specs->size());
    for (SerializedNamedCronSpec& c : *s.cron_specs) pairs.push_back(std::move(c).try_into());
    // Of equal identifiers the later entry stays.
    std::map<cron_jobs::CronIdentifier, cron_jobs::CronSpec> crons;
    for (auto& [id, spec] : pairs) crons.insert_or_assign(std::move(id), std::move(spec));
    m.cron_specs.emplace(std::move(crons));
  }

  if (s.source_mapped.has_value()) m.source_index = s.source_mapped->source_index;
  m.reuse_context = s.reuse_context;
  return m;
}

SerializedMappedModule AnalyzedModule::to_mapped() const {
  if (!source_index.has_value()) {
    throw errors::Error("source_index must be set to be serializing into SerializedMappedModule");
  }
  SerializedMappedModule out;
  out.source_index = source_index;
  out.functions = serialize_functions(functions);
  out.http_routes = serialize_routes(http_routes);
  out.cron_specs = serialize_crons(cron_specs);
  return out;
}

SerializedAnalyzedModule AnalyzedModule::to_serialized() const {
  SerializedAnalyzedModule out;
  if (source_index.has_value()) out.source_mapped = to_mapped();
  out.functions = serialize_functions(functions);
  out.http_routes = serialize_routes(http_routes);
  out.cron_specs = serialize_crons(cron_specs);
  out.reuse_context = reuse_context;
  return out;
}

bool operator==(const AnalyzedModule& a, const AnalyzedModule& b) {
  if (a.reuse_context != b.reuse_context) return false;
  if (a.functions != b.functions) return false;
  if (a.http_routes != b.http_routes) return false;
  if (a.cron_specs.has_value() != b.cron_specs.has_value()) return false;
  if (a.cron_specs.has_value() && a.cron_specs->get() != b.cron_specs->get()) return false;
  return a.source_index == b.source_index;
}

}  // namespace quorva::model::modules
