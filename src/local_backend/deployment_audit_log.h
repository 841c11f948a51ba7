#pragma once
// The deployment audit log, read back a page at a time (platform API, tag "Audit Log"):
// GET list_audit_log_events?from=<ms>[&limit=<1..100, default 15>][&cursor=<nextCursor>]
// (`ViewAuditLog`) answers {"items": [...], "pagination": {"hasMore", "nextCursor"}} with the
// events created at or after `from`, oldest first (ties by id). A cursor is sealed by the key
// broker and is only good for the same `from`. Reads only.
#include <cstdint>
#include <optional>
#include <string>

#include "common/http/extract/extract.h"
#include "common/http/message.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "model/deployment_audit_log/types.h"

namespace quorva::local_backend::deployment_audit_log {

inline constexpr uint64_t kDefaultPageSize = 15;
inline constexpr uint64_t kMaxPageSize = 100;

struct ListDeploymentAuditLogEventsArgs {
  uint64_t from = 0;
  std::optional<uint64_t> limit;
  std::optional<std::string> cursor;
  // Keys other than the three are ignored; a repeated or missing `from`, or a value that does not
  // decode, is refused as "BadQueryArgs".
  static ListDeploymentAuditLogEventsArgs from_query(common::http::extract::QueryParams& params);
};

// One entry in its listing form.
void write_entry(json::Writer& w,
                 const model::deployment_audit_log::DeploymentAuditLogEntry& entry);

runtime::Future<common::http::Response> list_audit_log_events(LocalAppState state,
                                                              common::http::Request& request);

RouteGroup platform_router(const LocalAppState& state);

}  // namespace quorva::local_backend::deployment_audit_log
