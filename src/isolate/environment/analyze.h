#pragma once
// Module analysis at push time: what an evaluated module exports.
//
// - `udf_analyze`: every query, mutation and action export, with kind, visibility, argument and
//   return validators and the position of its handler in the developer's source;
// - `http_analyze`: the routes of the HTTP router module's default export;
// - `cron_analyze`: the cron jobs of the crons module's default export.
//
// An export counts as a function through the markers the server library's constructors put on
// what they return: exactly one of "isQuery", "isMutation", "isAction" present (own or
// inherited, whatever its value), "isPublic" / "isInternal" for visibility, "exportArgs" /
// "exportReturns" returning validator JSON, "_handler" the developer's function. A router carries
// "isRouter" (true) and "getRoutes"; a crons object "isCrons" (true) and "export".
//
// Each operation gives its result, or the `JsError` of the developer's mistake (a message only);
// other failures are thrown (BadRequest "InvalidFunctionName" / "InvalidCron", or internal).
// They run on the isolate's thread inside a handle scope of the module's context.
#include <v8.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sourcemap/sourcemap.h"
#include "common/errors/js_error.h"
#include "isolate/environment.h"
#include "isolate/request.h"
#include "model/cron_jobs/types.h"
#include "model/modules/analyzed_function.h"
#include "model/modules/analyzed_module.h"
#include "model/modules/http_routes.h"
#include "model/modules/source_position.h"
#include "sync_types/module_path.h"

namespace quorva::isolate {

template <typename T>
using AnalysisOutcome = std::variant<T, errors::JsError>;

// The parsed source maps of one analysis, each module's parsed at most once (a map that fails to
// parse is reported as BadRequest "BadSourceMap" and remembered as none).
class AnalyzeSourceMaps {
 public:
  explicit AnalyzeSourceMaps(std::shared_ptr<const AnalyzeModules> modules)
      : modules_(std::move(modules)) {}

  // Null when the module has none; throws "could not find module config in environment" for a
  // path that is not one of the analysis's modules.
  const sourcemap::SourceMap* get_source_map(const sync_types::CanonicalizedModulePath& path);

 private:
  std::shared_ptr<const AnalyzeModules> modules_;
  std::map<sync_types::CanonicalizedModulePath, std::optional<sourcemap::SourceMap>> cache_;
};

AnalysisOutcome<std::vector<model::modules::AnalyzedFunction>> udf_analyze(
    v8::Local<v8::Context> context, v8::Local<v8::Module> module,
    const sync_types::CanonicalizedModulePath& path, AnalyzeSourceMaps& source_maps);

AnalysisOutcome<model::modules::AnalyzedHttpRoutes> http_analyze(
    v8::Local<v8::Context> context, v8::Local<v8::Module> module,
    const sync_types::CanonicalizedModulePath& path, AnalyzeSourceMaps& source_maps);

AnalysisOutcome<std::map<model::cron_jobs::CronIdentifier, model::cron_jobs::CronSpec>>
cron_analyze(v8::Local<v8::Context> context, v8::Local<v8::Module> module);

// Stable sort: entries without a position first (in their order), then by module path, line and
// column.
void sort_by_position(std::vector<model::modules::AnalyzedFunction>& functions);
void sort_by_position(std::vector<model::modules::AnalyzedHttpRoute>& routes);

// The index in the module's source map of its own authored source: the first source whose file
// stem equals the stem of the module URL's file, when the map holds that source's text.
std::optional<uint32_t> source_index(const sourcemap::SourceMap* map, std::string_view module_url);

// Whether the namespace has a truthy `experimental_reuseContext` export.
bool reuse_context(v8::Local<v8::Context> context, v8::Local<v8::Module> module);

// The message of an analysis's `JsError` with the console lines it wrote: the message, a blank
// line and the lines joined by line feeds. Unchanged without lines.
void append_console_lines(errors::JsError& error, const std::deque<std::string>& lines);

// A V8 string of `text`; fails with "Failed to create v8 string for {}".
v8::Local<v8::String> make_str_val(v8::Isolate* isolate, std::string_view text);

// The module path of a user module's URL ("quorva:/<path>"); none for a system module
// ("quorva:/_system/...") or any other URL.
std::optional<sync_types::CanonicalizedModulePath> user_module_path(std::string_view url);

}  // namespace quorva::isolate

namespace quorva::isolate {

// Analyses one pushed module: evaluates it in a fresh context under the module analysis
// environment (its generator seeded and its clock fixed by the push's `UdfConfig`), reads its
// functions, its routes (the HTTP router module) and its crons (the crons module), its authored
// source's index in its source map and whether it asks for context reuse. The outcome holds a
// `model::modules::AnalyzedModule`, or the developer's `JsError` ("Failed to analyze {}: {}"
// for an exception while evaluating, the console lines written during the run appended); other
// failures are thrown. Marks the isolate clean once the script has finished.
AnalyzeOutcome analyze_now(RunContext ctx, AnalyzeInputs inputs, ConcurrencyPermit permit);

}  // namespace quorva::isolate
