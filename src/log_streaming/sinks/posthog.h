#pragma once
// What both PostHog sinks send to the PostHog service besides their deliveries: the token check
// of a new sink, one POST of {"api_key", "distinct_id": "quorva-verification"} to "/decide?v=3"
// on the origin of the sink's URL (its path dropped), sent once and judged by status alone.
#include <string>

#include "base/url/url.h"
#include "common/http/fetch_client.h"
#include "common/runtime/runtime.h"
#include "events/log_streaming.h"

namespace quorva::log_streaming {

inline constexpr std::string_view kPostHogLogsPath = "/i/v1/logs";
inline constexpr std::string_view kPostHogCapturePath = "/i/v0/e/";

// The host text (the settings' or the default) followed by `path`, unchanged; the URL parser's
// error when it makes no absolute URL.
url::Url posthog_url(const std::string& host, std::string_view path);

// The check; fails with "Failed to verify PostHog project token", caused by the attempt's
// `SinkEgressFailure`.
runtime::Future<void> verify_posthog_token(common::http::FetchClient& client, const url::Url& url,
                                           const std::string& api_key);

// UTC as RFC 3339 with "+00:00" and no, 3, 6 or 9 fractional digits, as few as the time needs.
std::string rfc3339_utc(runtime::UnixTimestamp t);

// The texts both PostHog sinks and the Sentry sink give a function's runtime: "default" for the
// script engine, "node", "unknown".
std::string_view function_runtime_tag(common::functions::ModuleEnvironment e);

}  // namespace quorva::log_streaming
