// g++ 12 misreads the coroutine frame allocation of awaited futures.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/posthog.h"

#include <fmt/format.h>

#include <ctime>

#include "base/json/json.h"
#include "log_streaming/sinks/utils.h"

namespace quorva::log_streaming {

url::Url posthog_url(const std::string& host, std::string_view path) {
  const std::string text = host + std::string(path);
  std::optional<url::Url> parsed = url::Url::parse(text);
  if (!parsed) throw errors::Error("relative URL without a base");
  return std::move(*parsed);
}

runtime::Future<void> verify_posthog_token(common::http::FetchClient& client, const url::Url& url,
                                           const std::string& api_key) {
  url::Url decide = url;
  decide.set_pathname("/decide");
  decide.set_search("v=3");
  std::string body;
  json::Writer w(body);
  w.begin_object().key("api_key").string(api_key).key("distinct_id").string("quorva-verification");
  w.end_object();
  common::http::HttpRequest request;
  request.method = "POST";
  request.url = decide.href();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  std::optional<SinkEgressFailure> failure =
      classify_sink_response(co_await fetch_outcome(client, std::move(request)));
  if (failure) {
    throw failure->to_error().context("Failed to verify PostHog project token");
  }
}

std::string rfc3339_utc(runtime::UnixTimestamp t) {
  const std::time_t secs = static_cast<std::time_t>(t.seconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const uint32_t nanos = t.subsec_nanos();
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

std::string_view function_runtime_tag(common::functions::ModuleEnvironment e) {
  switch (e) {
    case common::functions::ModuleEnvironment::Isolate:
      return "default";
    case common::functions::ModuleEnvironment::Node:
      return "node";
    case common::functions::ModuleEnvironment::Invalid:
      break;
  }
  return "unknown";
}

}  // namespace quorva::log_streaming
