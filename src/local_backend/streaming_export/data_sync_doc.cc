// The platform API's description of the data sync operations and the schemas they use.
#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/openapi/openapi.h"
#include "local_backend/platform_doc.h"
#include "local_backend/streaming_export/active_syncs.h"

namespace quorva::local_backend::streaming_export {

namespace {

constexpr std::string_view kTag = "Data Sync";

json::Value ref(std::string_view name, std::string description = {}) {
  return openapi::schema_ref(name, std::move(description));
}

json::Value timestamp(std::string description) {
  return json::Object{{"type", "integer"}, {"format", "int64"}, {"description", std::move(description)}};
}

json::Value counter(std::string description) {
  return json::Object{{"type", "integer"},
                      {"format", "int64"},
                      {"minimum", 0},
                      {"description", std::move(description)}};
}

json::Value text(std::string description) {
  return json::Object{{"type", "string"}, {"description", std::move(description)}};
}

json::Value array_of(std::string_view item, std::string description) {
  return json::Object{{"type", "array"}, {"items", ref(item)}, {"description", std::move(description)}};
}

// An object schema: its properties in order, and the names of the required ones in that order.
json::Value object(std::string description, json::Object properties,
                   std::vector<std::string> required) {
  json::Object o;
  o.push_back("type", "object");
  if (!description.empty()) o.push_back("description", std::move(description));
  json::Array names;
  for (std::string& n : required) names.emplace_back(std::move(n));
  o.push_back("required", std::move(names));
  o.push_back("properties", std::move(properties));
  return o;
}

// The first property of a status variant: a one-member "oneOf" of its tag, written inline.
json::Value tag_property(std::string_view tag, std::string tag_description) {
  json::Value tag_schema = json::Object{{"type", "string"},
                                        {"enum", json::Array{std::string(tag)}},
                                        {"description", std::move(tag_description)}};
  return json::Object{{"oneOf", json::Array{std::move(tag_schema)}},
                      {"description", "Always `" + std::string(tag) + "`."}};
}

constexpr std::string_view kSnapshottingTag =
    "The literal string `snapshotting`, discriminating \"snapshotting\" status\nobjects.";
constexpr std::string_view kStaleTag =
    "The literal string `stale`, discriminating \"stale\" status objects.";
constexpr std::string_view kUpToDateTag =
    "The literal string `upToDate`, discriminating \"up to date\" status objects.";

// A status union of three variants, told apart by "type".
json::Value status_union(std::string description, std::array<std::string_view, 3> variants,
                         std::array<std::string, 3> member_descriptions) {
  json::Array members;
  json::Object mapping;
  constexpr std::array<std::string_view, 3> kTags{"snapshotting", "stale", "upToDate"};
  for (size_t i = 0; i < 3; ++i) {
    members.push_back(ref(variants[i], std::move(member_descriptions[i])));
    mapping.push_back(std::string(kTags[i]), "#/components/schemas/" + std::string(variants[i]));
  }
  return json::Object{{"oneOf", std::move(members)},
                      {"description", std::move(description)},
                      {"discriminator", json::Object{{"propertyName", "type"}, {"mapping", std::move(mapping)}}}};
}

void selection_schema(openapi::Document& doc) {
  doc.component("schemas", "InclusionDefault",
                json::Object{{"type", "string"}, {"enum", json::Array{"excluded", "included"}}});
  json::Value example = json::Object{
      {"_other", "excluded"},
      {"", json::Object{{"_other", "excluded"},
                        {"posts", json::Object{{"_other", "included"}}},
                        {"users", json::Object{{"_other", "included"}, {"ssn", "excluded"}}}}}};
  doc.component(
      "schemas", "Selection",
      json::Object{{"type", "object"},
                   {"required", json::Array{"_other"}},
                   {"properties",
                    json::Object{{"_other", ref("InclusionDefault",
                                                "Whether components not explicitly listed are exported")}}},
                   {"additionalProperties",
                    ref("ComponentSelection",
                        "Set of components to include/exclude in sync.\n\nMapping from the component "
                        "path to the inclusion/exclusion.\nUse the empty string to represent the root "
                        "component.")},
                   {"example", std::move(example)}});
}

void shared_schemas(openapi::Document& doc) {
  doc.component("schemas", "SyncId",
                text("Unique id of a data sync, assigned by `/api/v1/data/sync` on the sync's\nfirst "
                     "page and stable across its lifetime."));
  doc.component("schemas", "PaginationMetadata",
                json::Object{{"type", "object"},
                             {"required", json::Array{"hasMore"}},
                             {"properties", json::Object{{"hasMore", json::Object{{"type", "boolean"}}},
                                                         {"nextCursor",
                                                          json::Object{{"type", json::Array{"string", "null"}}}}}}});
}

void data_sync_schemas(openapi::Document& doc) {
  selection_schema(doc);
  shared_schemas(doc);
  doc.component(
      "schemas", "DataSyncArgs",
      object("Arguments to the data sync (streaming export) API (`/api/v1/data/sync`).",
             json::Object{
                 {"cursor", json::Object{{"type", json::Array{"string", "null"}},
                                         {"description", "Opaque cursor returned by a previous call. "
                                                         "Omit to start from scratch."}}},
                 {"selection",
                  ref("Selection",
                      "When set, only sync the selected subset of the data.\n\nSelects the components, "
                      "tables, and columns to export. Each key is a\ncomponent path (`\"\"` for the root "
                      "component), mapped to the selection\nfor that component.\n\nThe selection may "
                      "change between calls of the same sync: newly selected\ntables are synced from "
                      "scratch, possibly moving the sync into\n`snapshotting` state if necessary, and "
                      "emit a truncate on the first page\nthey appear so the consumer starts them from a "
                      "clean slate. Deselected\ntables stop being synced.")}},
             {}));
  doc.component(
      "schemas", "DataSyncResponse",
      object(
          "One page returned by the data sync API.",
          json::Object{
              {"status", ref("DataSyncStatus", "The status of the sync after this page.")},
              {"truncates",
               array_of("DataSyncTruncate",
                        "Tables truncated by this page. The consumer should drop everything it\n"
                        "previously synced for each table, then apply `values` (which re-sync\nthem "
                        "from scratch). Logically applies before `values`.\n\nA table is truncated "
                        "whenever it (re)enters the export from scratch —\nthe first page it is synced "
                        "(including on a cold start), when it is\nnewly selected, or when it is "
                        "replaced by a bulk operation such as\n`npx quorva import`.")},
              {"values", array_of("DataSyncValue", "Documents created, updated, or deleted in this page.")},
              {"syncId", ref("SyncId",
                             "Unique id of the sync, assigned on the first page and stable across\nthe "
                             "sync's lifetime. Identifies this sync in `/data/sync/{syncId}` and\n"
                             "`/data/list_active_syncs`.")},
              {"pagination",
               ref("PaginationMetadata",
                   "Pagination information. The data sync endpoint is an infinite streaming\nendpoint, "
                   "so `nextCursor` is always present and `hasMore` is always\n`true` — another page "
                   "can always be fetched with the cursor. Use\n`status` to pace calls: back off "
                   "significantly to wait for more writes\nonce it reports `upToDate`.")}},
          {"status", "truncates", "values", "syncId", "pagination"}));
  doc.component("schemas", "DataSyncStatus",
                status_union("The consistency state reported alongside a data sync page, discriminated\nby `type`.",
                             {"DataSyncSnapshotting", "DataSyncStale", "DataSyncUpToDate"}, {"", "", ""}));
  const std::string snapshot_ts = "The database timestamp at which the synced data is consistent.";
  doc.component(
      "schemas", "DataSyncSnapshotting",
      object("The sync has not yet reached a consistent snapshot. The entries emitted\nso far are an "
             "incomplete initial traversal of the selected tables.\nSyncs begin in this state. The "
             "sync's\nprogress can be monitored via `/data/sync/{syncId}` or\n"
             "`/data/list_active_syncs`, keyed by the response's `syncId`. Syncs may\nreturn to this "
             "state if the table selection has changes that requires large\ndata sync.",
             json::Object{{"type", tag_property("snapshotting", std::string(kSnapshottingTag))}}, {"type"}));
  doc.component("schemas", "DataSyncStale",
                object("The entries emitted so far represent a consistent snapshot at\na stale `snapshotTs`.",
                       json::Object{{"type", tag_property("stale", std::string(kStaleTag))},
                                    {"snapshotTs", timestamp(snapshot_ts)}},
                       {"type", "snapshotTs"}));
  doc.component(
      "schemas", "DataSyncUpToDate",
      object("The sync is up to date and represents a latest consistent snapshot.\nFor a streaming "
             "export in this state, it is recommended to backoff for\nsome time, wait for more data, "
             "and then continue the streaming sync.",
             json::Object{{"type", tag_property("upToDate", std::string(kUpToDateTag))},
                          {"snapshotTs", timestamp(snapshot_ts)}},
             {"type", "snapshotTs"}));
  doc.component(
      "schemas", "DataSyncTruncate",
      object("An entry indicating that the table should be truncated. Emitted when a table\nis newly "
             "syncing or replaced wholesale (e.g. by `npx quorva import`).\nReported separately from "
             "`values` since it carries none of the per-document\nfields.",
             json::Object{{"component", text("The path of the component the table is in.")},
                          {"table", text("The name of the truncated table.")}},
             {"component", "table"}));
  doc.component(
      "schemas", "DataSyncValue",
      object("A single document-level entry emitted by the data sync API: a Quorva\ndocument (or a "
             "tombstone, for a deletion) nested under `value`, with\nmetadata fields alongside it.",
             json::Object{
                 {"component", text("The path of the component this entry is from.")},
                 {"table", text("The name of the table this entry is from.")},
                 {"ts", timestamp("The timestamp at which this revision was written.")},
                 {"deleted", json::Object{{"type", "boolean"},
                                          {"description", "Whether the document was deleted (a tombstone)."}}},
                 {"value", json::Object{{"type", "object"},
                                        {"description",
                                         "The fields of the document, including the built-in `_id` "
                                         "and\n`_creationTime`. For `deleted` documents, only `_id` is "
                                         "present."}}}},
             {"component", "table", "ts", "deleted", "value"}));
}

void active_sync_schemas(openapi::Document& doc) {
  shared_schemas(doc);
  doc.component(
      "schemas", "ActiveDataSync",
      object("The status of one active data sync, as of its most recent page. Returned\nby "
             "`/api/v1/data/sync/{syncId}` and for each sync listed by\n`/api/v1/data/list_active_syncs`.",
             json::Object{
                 {"syncId", ref("SyncId",
                                "Unique id of the sync, assigned when it started (i.e. when\n"
                                "`/api/v1/data/sync` was called without a cursor) and stable across its\n"
                                "pages.")},
                 {"lastUpdated", timestamp("Wall-clock time of the last `/data/sync` call made by this "
                                           "sync, as a\nunix timestamp in milliseconds.")},
                 {"status", ref("ActiveDataSyncStatus",
                                "The sync's progress as of its most recently recorded page.")}},
             {"syncId", "lastUpdated", "status"}));
  doc.component(
      "schemas", "ActiveDataSyncStatus",
      status_union("The progress of an active data sync, discriminated by `type`.",
                   {"ActiveDataSyncSnapshotting", "ActiveDataSyncStale", "ActiveDataSyncUpToDate"},
                   {"The sync has not yet reached a consistent snapshot. The entries emitted\nso far are "
                    "an incomplete initial traversal of the selected tables.\nSyncs begin in this state, "
                    "and may reenter this state if tables are\nadded/replaced",
                    "The entries emitted so far represent a consistent snapshot at\na stale `snapshotTs`. "
                    "The sync is \"catching up\".",
                    "The sync is up to date and represents a latest consistent snapshot."}));
  const std::string total_tables = "Total tables selected for the sync.";
  doc.component(
      "schemas", "ActiveDataSyncSnapshotting",
      object("The sync is still traversing its selected tables; the data returned so\nfar is not yet a "
             "consistent snapshot.",
             json::Object{
                 {"type", tag_property("snapshotting", std::string(kSnapshottingTag))},
                 {"numTablesSynced", counter("Tables whose initial traversal has completed.")},
                 {"totalTables", counter(total_tables)},
                 {"currentComponent", text("The component of the table currently being traversed (the "
                                           "empty\nstring for the root component).")},
                 {"currentTable", text("The table currently being traversed.")},
                 {"numDocumentsInCurrentTable", counter("Documents synced so far from the current table.")},
                 {"totalDocumentsInCurrentTable",
                  counter("Total documents in the current table, as of a recent snapshot.")},
                 {"numDocumentsSynced",
                  counter("Documents synced over the sync's lifetime, including deletions and\nre-synced "
                          "revisions of documents that changed mid-sync — so this can\nslightly exceed "
                          "`totalDocuments`.")},
                 {"totalDocuments",
                  counter("Total documents across all selected tables, as of a recent snapshot.")}},
             {"type", "numTablesSynced", "totalTables", "currentComponent", "currentTable",
              "numDocumentsInCurrentTable", "totalDocumentsInCurrentTable", "numDocumentsSynced",
              "totalDocuments"}));
  auto synced = [&](std::string_view tag, std::string_view tag_description, std::string description) {
    return object(std::move(description),
                  json::Object{{"type", tag_property(tag, std::string(tag_description))},
                               {"totalTables", counter(total_tables)},
                               {"numDocumentsSynced",
                                counter("Documents synced over the sync's lifetime, including deletions "
                                        "and\nre-synced revisions.")},
                               {"syncedTs", timestamp("The database timestamp at which the synced data "
                                                      "is consistent.")}},
                  {"type", "totalTables", "numDocumentsSynced", "syncedTs"});
  };
  doc.component("schemas", "ActiveDataSyncStale",
                synced("stale", kStaleTag,
                       "The sync reached a consistent snapshot at `syncedTs`, but newer data is\nalready "
                       "available; it is streaming later changes (CDC)."));
  doc.component("schemas", "ActiveDataSyncUpToDate",
                synced("upToDate", kUpToDateTag,
                       "The sync reached a consistent snapshot at `syncedTs` and has caught up to\nthe "
                       "latest data."));
  doc.component("schemas", "ListActiveSyncsResponse",
                object("Response of the active-syncs listing API\n(`/api/v1/data/list_active_syncs`).",
                       json::Object{{"syncs", array_of("ActiveDataSync",
                                                       "Page of active data syncs, most recently updated "
                                                       "first. A sync is\nactive if it fetched a page from "
                                                       "`/api/v1/data/sync` within the past 3\ndays.")},
                                    {"pagination", ref("PaginationMetadata")}},
                       {"syncs", "pagination"}));
}

json::Value query_parameter(std::string name, json::Value schema, std::string description) {
  return json::Object{{"name", std::move(name)},
                      {"in", "query"},
                      {"description", std::move(description)},
                      {"required", false},
                      {"schema", std::move(schema)}};
}

}  // namespace

openapi::Document data_sync_api_doc() {
  namespace pd = platform_doc;
  openapi::Document doc;
  doc.operation(
      "/data/sync", "post",
      pd::operation(
          std::string(kTag), "data_sync", "Data sync",
          "Paginated streamable export of some or all of a deployment's data.\n\nCall this endpoint "
          "repeatedly, passing the opaque `pagination.nextCursor`\nfrom each response back in the next "
          "request as `cursor`. Omit `cursor` on\nthe first call.\n\nTo do a one time data sync, keep "
          "fetching pages until reaching an `upToDate`\npage. For a continuous streaming export, "
          "continue fetching pages\nperiodically. It's recommended to sleep between `upToDate` pages "
          "to reduce\noverhead.\n\nThe caller must have the `deployment:data:view` permission.",
          pd::json_ok(ref("DataSyncResponse")),
          json::Object{{"requestBody", pd::json_body(ref("DataSyncArgs"))}}));
  data_sync_schemas(doc);
  doc.operation(
      "/data/list_active_syncs", "get",
      pd::operation(
          std::string(kTag), "list_active_syncs", "List active data syncs",
          "Returns the progress of active data sync (/v1/data/sync).\n\nA data sync is considered "
          "active for 3 days after the most recent API call.\nfrom `/data/sync` within the past 3 days.",
          pd::json_ok(ref("ListActiveSyncsResponse")),
          json::Object{{"parameters",
                        json::Array{query_parameter(
                                        "limit",
                                        json::Object{{"type", json::Array{"integer", "null"}}, {"minimum", 0}},
                                        "Maximum number of syncs to return (defaults to 50, capped at 100)."),
                                    query_parameter("cursor",
                                                    json::Object{{"type", json::Array{"string", "null"}}},
                                                    "Cursor from a previous response to fetch the next "
                                                    "page.")}}}));
  doc.operation(
      "/data/sync/{sync_id}", "get",
      pd::operation(
          std::string(kTag), "get_active_sync", "Get an active data sync",
          "Returns the progress of a single data sync (/v1/data/sync), identified by\nthe `syncId` that "
          "endpoint returns. The status is the same one\n`/data/list_active_syncs` reports for each sync "
          "it lists.\n\nA data sync is considered active for 3 days after the most recent API call\n"
          "from `/data/sync`. Ids of syncs that are unknown or no longer active return\na 404.\n\nThe "
          "caller must have the `deployment:data:view` permission.",
          pd::json_ok(ref("ActiveDataSync")),
          json::Object{{"parameters",
                        json::Array{json::Object{{"name", "sync_id"},
                                                 {"in", "path"},
                                                 {"description", "`syncId` of the sync, as returned by /data/sync"},
                                                 {"required", true},
                                                 {"schema", ref("SyncId")}}}}}));
  active_sync_schemas(doc);
  return doc;
}

}  // namespace quorva::local_backend::streaming_export
