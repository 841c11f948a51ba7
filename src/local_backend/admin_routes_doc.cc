#include "local_backend/admin_routes_doc.h"

#include <string>
#include <utility>
#include <vector>

namespace quorva::local_backend {

namespace {

json::Value string_type() { return json::Object{{"type", "string"}}; }
json::Value integer_type() { return json::Object{{"type", "integer"}, {"minimum", 0}}; }
json::Value enum_type(std::initializer_list<const char*> values) {
  json::Array out;
  for (const char* v : values) out.emplace_back(v);
  return json::Object{{"type", "string"}, {"enum", std::move(out)}};
}

json::Value object_type(std::vector<const char*> required, json::Object properties) {
  json::Object o{{"type", "object"}};
  if (!required.empty()) {
    json::Array names;
    for (const char* n : required) names.emplace_back(n);
    o.push_back("required", std::move(names));
  }
  o.push_back("properties", std::move(properties));
  return o;
}

json::Value parameter(const char* name, const char* in, bool required, json::Value schema,
                      std::string description) {
  return json::Object{{"name", name},
                      {"in", in},
                      {"description", std::move(description)},
                      {"required", required},
                      {"schema", std::move(schema)}};
}

json::Value query(const char* name, bool required, json::Value schema, std::string description) {
  return parameter(name, "query", required, std::move(schema), std::move(description));
}

json::Value path_id(const char* name, std::string description) {
  return parameter(name, "path", true, string_type(), std::move(description));
}

json::Value json_body(json::Value schema) {
  return json::Object{
      {"content", json::Object{{"application/json", json::Object{{"schema", std::move(schema)}}}}},
      {"required", true}};
}

json::Value bytes_body(std::string description) {
  return json::Object{
      {"description", std::move(description)},
      {"content", json::Object{{"application/octet-stream",
                                json::Object{{"schema", json::Object{{"type", "string"},
                                                                     {"format", "binary"}}}}}}},
      {"required", true}};
}

json::Object response(const char* status, std::string description) {
  return json::Object{{status, json::Object{{"description", std::move(description)}}}};
}

json::Object json_response(std::string description, json::Value schema) {
  return json::Object{
      {"200",
       json::Object{{"description", std::move(description)},
                    {"content", json::Object{{"application/json",
                                              json::Object{{"schema", std::move(schema)}}}}}}}};
}

json::Object with(json::Object responses, const char* status, std::string description) {
  responses.push_back(status, json::Object{{"description", std::move(description)}});
  return responses;
}

struct Operation {
  const char* id;
  std::string summary;
  std::string description;
  json::Array parameters = {};
  json::Value body = nullptr;
  json::Object responses = {};
};

json::Value operation(Operation op, const char* tag) {
  json::Object o;
  o.push_back("tags", json::Array{tag});
  o.push_back("summary", std::move(op.summary));
  o.push_back("description", std::move(op.description));
  o.push_back("operationId", op.id);
  if (!op.parameters.empty()) o.push_back("parameters", std::move(op.parameters));
  if (!op.body.is_null()) o.push_back("requestBody", std::move(op.body));
  o.push_back("responses", std::move(op.responses));
  return o;
}

constexpr const char* kMalformed = "A path id or parameter that does not parse";

// The metrics window every series route takes, as the JSON text of the query parameter.
json::Value window_parameter() {
  return query("window", true, string_type(),
               "The JSON text of the window: {\"start\": {\"secs_since_epoch\": ..., "
               "\"nanos_since_epoch\": ...}, \"end\": {...}, \"num_buckets\": n}. The answer has "
               "one point per bucket.");
}

json::Array function_parameters() {
  return json::Array{
      query("udfPath", true, string_type(),
            "The function's path (\"module:name\"; `path` is accepted in its place)."),
      query("componentPath", false, string_type(),
            "The function's component; the app when absent."),
      query("udfType", false, string_type(),
            "\"HttpAction\" to name an HTTP route (\"GET /path\") instead of a function."),
  };
}

json::Value series_type() {
  return json::Object{{"type", "array"},
                      {"description",
                       "One [time, value] pair per bucket: the bucket's start as "
                       "{\"secs_since_epoch\", \"nanos_since_epoch\"}, the value a number or null "
                       "when nothing was recorded in it."},
                      {"items", json::Object{{"type", "array"}}}};
}

json::Value named_series_type(const char* description) {
  return json::Object{
      {"type", "array"}, {"description", description}, {"items", json::Object{{"type", "array"}}}};
}

}  // namespace

openapi::Document snapshot_export_doc() {
  openapi::Document doc;
  const char* tag = "snapshot_export";
  doc.operation(
      "/export/request/zip", "post",
      operation({.id = "request_zip_export",
                 .summary = "Request a snapshot export",
                 .description =
                     "Records a requested ZIP export of every table of a component (needs "
                     "CreateBackups); the export worker writes it in the background. The answer "
                     "is empty: follow the export with the system query "
                     "`_system/frontend/latestExport` (its `_id` and `state`), or the "
                     "`request_export` event of the audit log (`metadata.id`). One export may be "
                     "requested or in progress at a time (400 \"ExportInProgress\").",
                 .parameters = {query("includeStorage", false, json::Object{{"type", "boolean"}},
                                      "Also export the stored files (\"true\" or \"false\")."),
                                query("component", false, string_type(),
                                      "The component's id; the app when absent.")},
                 .responses = with(response("200", "Requested; an empty body."), "400",
                                   "Another export is requested or in progress.")},
                tag));
  doc.operation(
      "/export/zip/{id}/token", "post",
      operation({.id = "request_zip_export_token",
                 .summary = "Issue a download token",
                 .description = "A token that lets anyone download the export `id` for 300 seconds "
                                "without an admin key (needs DownloadBackups).",
                 .parameters = {path_id("id", "The export's id.")},
                 .responses = json_response(
                     "", object_type({"token"}, json::Object{{"token", string_type()}}))},
                tag));
  doc.operation(
      "/export/zip/{id}", "get",
      operation({.id = "get_zip_export",
                 .summary = "Download an export",
                 .description =
                     "Streams the completed export's archive, named "
                     "\"snapshot_{instance}_{timestamp}.zip\" in Content-Disposition and sent "
                     "without a Content-Type. Needs DownloadBackups, or a `token` for this `id`. "
                     "400 \"ExportNotComplete\" until the worker has written it.",
                 .parameters = {path_id("id",
                                        "The export's id, or its snapshot timestamp in "
                                        "nanoseconds once completed."),
                                query("token", false, string_type(),
                                      "A download token of this `id`, in place of the admin key.")},
                 .responses = with(with(with(response("200", "The ZIP archive, as a byte stream."),
                                             "400", "The export has not completed."),
                                        "403", "The token is invalid or expired."),
                                   "404", "No such export.")},
                tag));
  doc.operation(
      "/export/set_expiration/{snapshot_id}", "post",
      operation({.id = "set_export_expiration",
                 .summary = "Set an export's expiration",
                 .description = "Records a new expiration time on a completed export (needs "
                                "DeleteBackups).",
                 .parameters = {path_id("snapshot_id", "The export's id.")},
                 .body = json_body(object_type(
                     {"expirationTsNs"},
                     json::Object{{"expirationTsNs",
                                   json::Object{{"type", "integer"},
                                                {"minimum", 0},
                                                {"description",
                                                 "Nanoseconds since the Unix epoch (above 2^53: "
                                                 "read and write it as a 64-bit integer)."}}}})),
                 .responses = with(response("200", "An empty body."), "400", kMalformed)},
                tag));
  doc.operation(
      "/export/cancel/{snapshot_id}", "post",
      operation({.id = "cancel_export",
                 .summary = "Cancel an export",
                 .description = "Cancels an export that is requested or in progress (needs "
                                "ImportBackups).",
                 .parameters = {path_id("snapshot_id", "The export's id.")},
                 .responses = with(response("200", "An empty body."), "400", kMalformed)},
                tag));
  return doc;
}

openapi::Document snapshot_import_doc() {
  openapi::Document doc;
  const char* tag = "snapshot_import";
  const json::Value format = enum_type({"csv", "jsonLines", "jsonArray", "zip"});
  const json::Value mode = enum_type({"requireEmpty", "append", "replace", "replaceAll"});
  const json::Object import_properties{
      {"tableName", json::Object{{"type", "string"},
                                 {"description", "The table to fill; required except for zip."}}},
      {"componentPath", string_type()},
      {"format", format},
      {"mode", mode}};
  json::Array import_parameters{
      query("format", true, format, "The file's format."),
      query("tableName", false, string_type(),
            "The table that receives the rows: required for csv, jsonLines and jsonArray, "
            "refused with zip."),
      query("componentPath", false, string_type(), "The component; the app when absent."),
      query("mode", false, mode, "What happens to existing rows (requireEmpty when absent)."),
  };
  doc.operation(
      "/import", "post",
      operation({.id = "import",
                 .summary = "Import a file in one request",
                 .description = "Stores the body, lets the import worker parse it, confirms it and "
                                "answers once the rows are written (needs ImportBackups).",
                 .parameters = std::move(import_parameters),
                 .body = bytes_body("The whole file."),
                 .responses = with(
                     json_response(
                         "The number of rows written.",
                         object_type({"numWritten"}, json::Object{{"numWritten", integer_type()}})),
                     "400", "The file or the arguments are refused.")},
                tag));
  doc.operation(
      "/import/start_upload", "post",
      operation(
          {.id = "import_start_upload",
           .summary = "Start a staged import's upload",
           .description = "Needs ImportBackups.",
           .responses = json_response(
               "", object_type({"uploadToken"}, json::Object{{"uploadToken", string_type()}}))},
          tag));
  doc.operation(
      "/import/upload_part", "post",
      operation(
          {.id = "import_upload_part",
           .summary = "Upload one part of a staged import",
           .description = "Parts are numbered from 1 in the file's order; the answer is the "
                          "part's token, a JSON string, to list in finish_upload in that order.",
           .parameters = {query("uploadToken", true, string_type(), "From start_upload."),
                          query("partNumber", true, integer_type(), "The part's number, from 1.")},
           .body = bytes_body("The part's bytes."),
           .responses = with(json_response("The part token.", string_type()), "400", kMalformed)},
          tag));
  doc.operation(
      "/import/finish_upload", "post",
      operation(
          {.id = "import_finish_upload",
           .summary = "Finish a staged import's upload",
           .description = "Records the import, which the worker parses; follow it with the system "
                          "query `_system/cli/queryImport` ({\"importId\"}) until its state is "
                          "waiting_for_confirmation, then confirm it with perform_import.",
           .body = json_body(object_type(
               {"import", "uploadToken", "partTokens"},
               json::Object{
                   {"import", object_type({"format"}, import_properties)},
                   {"uploadToken", string_type()},
                   {"partTokens", json::Object{{"type", "array"}, {"items", string_type()}}}})),
           .responses =
               with(json_response(
                        "", object_type({"importId"}, json::Object{{"importId", string_type()}})),
                    "400", kMalformed)},
          tag));
  const json::Value import_id =
      json_body(object_type({"importId"}, json::Object{{"importId", string_type()}}));
  doc.operation("/perform_import", "post",
                operation({.id = "perform_import",
                           .summary = "Confirm a staged import",
                           .description = "The worker then writes the rows (needs ImportBackups).",
                           .body = import_id,
                           .responses = response("200", "An empty body.")},
                          tag));
  doc.operation("/cancel_import", "post",
                operation({.id = "cancel_import",
                           .summary = "Cancel a staged import",
                           .description = "An import that has not completed or failed ends failed, "
                                          "\"Import canceled\" (needs ImportBackups).",
                           .body = import_id,
                           .responses = response("200", "An empty body.")},
                          tag));
  return doc;
}

openapi::Document scheduling_doc() {
  openapi::Document doc;
  const char* tag = "scheduling";
  const json::Value optional_text = json::Object{{"type", json::Array{"string", "null"}}};
  doc.operation(
      "/cancel_job", "post",
      operation(
          {.id = "cancel_job",
           .summary = "Cancel a scheduled function",
           .description = "Cancels one scheduled run by its `_scheduled_functions` id (needs "
                          "WriteData). The system query `_system/frontend/paginatedScheduledJobs` "
                          "lists the runs still to come.",
           .body = json_body(object_type(
               {"id"}, json::Object{{"id", string_type()}, {"componentId", optional_text}})),
           .responses = response("200", "An empty body.")},
          tag));
  const json::Value optional_ts = json::Object{{"type", json::Array{"integer", "null"}},
                                               {"description", "Nanoseconds since the epoch."}};
  doc.operation(
      "/cancel_all_jobs", "post",
      operation({.id = "cancel_all_jobs",
                 .summary = "Cancel scheduled functions",
                 .description = "Cancels every scheduled run of a component, or those of one "
                                "function, or those due within [startNextTs, endNextTs], in "
                                "batches of MAX_JOBS_CANCEL_BATCH (needs WriteData).",
                 .body = json_body(object_type({}, json::Object{{"componentId", optional_text},
                                                                {"componentPath", optional_text},
                                                                {"udfPath", optional_text},
                                                                {"startNextTs", optional_ts},
                                                                {"endNextTs", optional_ts}})),
                 .responses = response("200", "An empty body.")},
                tag));
  return doc;
}

openapi::Document app_metrics_doc() {
  openapi::Document doc;
  const char* tag = "app_metrics";
  const char* needs = " Needs ViewMetrics.";
  auto series_op = [&](const char* path, const char* id, std::string summary,
                       json::Array parameters, json::Value answer) {
    doc.operation(
        std::string("/app_metrics/") + path, "get",
        operation({.id = id,
                   .summary = summary,
                   .description = summary + "." + needs,
                   .parameters = std::move(parameters),
                   .responses = with(json_response("", std::move(answer)), "400", kMalformed)},
                  tag));
  };
  auto plus = [](json::Array a, std::initializer_list<json::Value> more) {
    for (const json::Value& v : more) a.push_back(v);
    return a;
  };
  series_op(
      "udf_rate", "udf_rate", "Calls of one function per second",
      plus(function_parameters(), {query("metric", true,
                                         enum_type({"invocations", "errors", "cacheHits",
                                                    "cacheMisses", "subscriptionInvalidations"}),
                                         "What is counted."),
                                   window_parameter()}),
      series_type());
  series_op("cache_hit_percentage", "cache_hit_percentage",
            "The cache hits of one query in percent",
            plus(function_parameters(), {window_parameter()}), series_type());
  series_op("latency_percentiles", "latency_percentiles",
            "Percentiles of one function's execution time in seconds",
            plus(function_parameters(),
                 {query("percentiles", true, string_type(),
                        "The JSON text of an array of whole percentiles, such as [50,99]."),
                  window_parameter()}),
            named_series_type("One [percentile, series] pair per percentile asked."));
  series_op(
      "table_rate", "table_rate", "Rows of one table read or written per second",
      json::Array{query("name", true, string_type(), "The table."),
                  query("metric", true, enum_type({"rowsRead", "rowsWritten"}), "What is counted."),
                  window_parameter()},
      series_type());
  series_op("scheduled_job_lag", "scheduled_job_lag",
            "How far in seconds the scheduled functions are behind their times",
            json::Array{window_parameter()}, series_type());
  series_op(
      "function_concurrency", "function_concurrency", "The functions running at once, by kind",
      json::Array{window_parameter()},
      json::Object{{"type", "object"},
                   {"description", "One series per gauge name (\"outstanding_functions:...\")."},
                   {"additionalProperties", series_type()}});
  const json::Value k =
      query("k", false, integer_type(), "How many functions to rank, 1 to 25 (5 when absent).");
  const char* ranked =
      "One [name, series] pair per function ranked, then \"_rest\" for the others.";
  series_op("function_call_count_top_k", "function_call_count_top_k", "The most called functions",
            json::Array{window_parameter(), k}, named_series_type(ranked));
  series_op("failure_percentage_top_k", "failure_percentage_top_k",
            "The functions that fail most, in percent of their calls",
            json::Array{window_parameter(), k}, named_series_type(ranked));
  series_op("cache_hit_percentage_top_k", "cache_hit_percentage_top_k",
            "The queries with the fewest cache hits, in percent",
            json::Array{window_parameter(), k}, named_series_type(ranked));
  json::Array invalidations{window_parameter(), k};
  for (json::Value& p : function_parameters()) {
    p.as_object().set("required", false);
    invalidations.push_back(std::move(p));
  }
  series_op("subscription_invalidations_top_k", "subscription_invalidations_top_k",
            "Subscription invalidations ranked by function and table (by table, for one function)",
            std::move(invalidations),
            named_series_type("One [\"function:table\" or table, series] pair per entry ranked, "
                              "then \"_rest\"."));
  return doc;
}

}  // namespace quorva::local_backend
