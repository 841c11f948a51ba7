#pragma once
// The OpenAPI descriptions of the dashboard's undocumented groups, merged into the dashboard
// document (server "/api", so every path here is relative to /api): the snapshot export routes
// under /export, the snapshot import routes, the scheduled-job cancellations and the metrics
// under /app_metrics. Each operation names the admin operation its caller needs, what it reads
// and what it answers; a route added to one of these groups belongs here too.
#include "base/openapi/openapi.h"

namespace quorva::local_backend {

openapi::Document snapshot_export_doc();
openapi::Document snapshot_import_doc();
openapi::Document scheduling_doc();
openapi::Document app_metrics_doc();

}  // namespace quorva::local_backend
