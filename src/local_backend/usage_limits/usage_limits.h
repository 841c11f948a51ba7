#pragma once
// The usage limit platform endpoints (served under "/api/v1"):
//   GET  /get_current_usage           ViewUsage        current day and month usage per metric
//   GET  /list_usage_limits           ViewUsageLimits  every `_usage_limits` row, in id order
//   POST /create_usage_limit          WriteUsageLimits a new limit
//   POST /update_usage_limit/{id}     WriteUsageLimits replaces the whole row
//   POST /delete_usage_limit/{id}     WriteUsageLimits deletes it (empty 200 answer)
// Every write commits exactly one audit event in its own transaction; a refused request stores
// nothing. Checks in order: the extractors (identity, request metadata, path, body), the
// operation, the path id, the existing row, a positive limit, a limit that fits the stored
// 64-bit integer ("InvalidUsageLimit"), an enabled limit not below the current usage of its
// window ("UsageLimitBelowCurrentUsage"), then the model's duplicate and development-deployment
// checks. Nothing is retried: a conflict at commit answers as the conflict.
#include <string>

#include "common/http/router.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "model/usage_limits/types.h"

namespace quorva::local_backend::usage_limits {

// The five routes with their API-description operations and component schemas.
RouteGroup platform_router(const LocalAppState& state);

// Refuses an enabled limit whose threshold (limit × its metric's factor) is below the meter's
// current figure for its window.
void validate_limit_above_current_usage(const LocalAppState& state,
                                        const model::usage_limits::UsageLimitConfig& config);

// "2", "1.5", "0.1": the shortest decimal that reads back as `d`, never with an exponent and
// without a fraction for a whole number.
std::string plain_decimal(double d);

}  // namespace quorva::local_backend::usage_limits
