#pragma once
// The request bodies of the log stream endpoints, their checks and what they become in
// `_log_sinks`.
//
// Both bodies are one JSON object tagged by `logStreamType` ("datadog", "webhook", "axiom",
// "sentry", "postHogLogs", "postHogErrorTracking"), the tag anywhere among the kind's members,
// or a JSON array of the tag and then the kind's members in their fixed order. Reading happens in
// two passes, and their failures differ in form:
//   1. the top-level value: the tag (not a string: "invalid type: {}, expected variant
//      identifier"; unknown: "unknown variant `{}`, expected one of ..."; twice: "duplicate
//      field `logStreamType`"; none: "missing field `logStreamType`"), every other member kept as
//      it is. A failure inside a member's value carries the member's key as a prefix; every
//      failure here ends with the reader's line and column.
//   2. the kept members against the kind's table: unknown keys dropped, a key twice refused, each
//      value of its type, then the first missing required member. These failures carry neither
//      key nor position.
// Create bodies: optional members may be absent or null alike; in the array form every member
// but a trailing `topics` must be there ("invalid length {}, expected struct {} with {}
// elements"). Update bodies: no member is required; `service`, `ingestUrl`, `host`,
// `serviceName` and `topics` tell null (clear) from absent (keep); the array form may stop after
// any member. Too many elements: "invalid length {}, expected {} elements in sequence".
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/sentry/dsn.h"
#include "base/url/url.h"
#include "events/log_streaming.h"
#include "model/log_sinks/types.h"
#include "model/log_sinks/types/axiom.h"
#include "model/log_sinks/types/datadog.h"
#include "model/log_sinks/types/webhook.h"

namespace quorva::local_backend::log_sinks {

using events::log_streaming::LogTopic;
using model::log_sinks::AxiomAttribute;
using model::log_sinks::DatadogSiteLocation;
using model::log_sinks::TopicSet;
using model::log_sinks::WebhookFormat;

// A member that tells absent (outer none) from null (inner none) from a value.
template <typename T>
using Change = std::optional<std::optional<T>>;
using TopicList = std::vector<LogTopic>;
using SentryTags = std::map<std::string, std::string>;

// ---- the checks

// The Axiom ingest endpoints a stream may name: the default one, then the US-east and EU-central
// edges.
inline constexpr std::string_view kAllowedAxiomIngestUrls[] = {
    "https://api.axiom.co", "https://us-east-1.aws.edge.axiom.co",
    "https://eu-central-1.aws.edge.axiom.co"};

// None passes; else the text must equal an allowed endpoint byte for byte: BadRequest
// "InvalidAxiomIngestUrl", "Invalid Axiom ingest URL: {}. Must be one of: {}".
void validate_axiom_ingest_url(const std::optional<std::string>& url);
// None passes; else an absolute http or https URL: BadRequest "InvalidPostHogHost", "Invalid
// PostHog host URL: {}". (Other schemes would be handed to the sink's HTTP client.)
void validate_posthog_host(const std::optional<std::string>& host);
// None stays none (every topic, later ones included); an empty list: "EmptyLogTopics"; the
// first topic in request order that cannot be subscribed to: "InvalidLogTopic".
std::optional<TopicSet> validate_subscribed_topics(std::optional<TopicList> topics);
// Absent keeps `current`; null or a list is `validate_subscribed_topics` of it.
std::optional<TopicSet> resolve_topics_update(Change<TopicList> update,
                                              std::optional<TopicSet> current);
// An absolute http or https URL, else BadRequest "InvalidWebhookUrl", "The URL passed was
// invalid".
url::Url parse_webhook_url(std::string_view text);
// BadRequest "InvalidSentryDsn", "The Sentry DSN passed was invalid" (the parser's reason only in
// the cause).
sentry::Dsn parse_sentry_dsn(std::string_view text);
// More than AXIOM_MAX_ATTRIBUTES: the internal error "Exceeded max number of Axiom attributes.".
void check_axiom_attribute_count(size_t count);

// ---- create bodies

struct CreateDatadogArgs {
  DatadogSiteLocation site_location{};
  std::string dd_api_key;
  std::vector<std::string> dd_tags;
  std::optional<std::string> service;
  std::optional<TopicList> topics;
};
struct CreateWebhookArgs {
  std::string url;
  WebhookFormat format{};
  std::optional<TopicList> topics;
};
struct CreateAxiomArgs {
  std::string api_key;
  std::string dataset_name;
  std::vector<AxiomAttribute> attributes;
  std::optional<std::string> ingest_url;
  std::optional<TopicList> topics;
};
struct CreateSentryArgs {
  std::string dsn;
  std::optional<SentryTags> tags;
};
struct CreatePostHogLogsArgs {
  std::string api_key;
  std::optional<std::string> host;
  std::optional<std::string> service_name;
  std::optional<TopicList> topics;
};
struct CreatePostHogErrorTrackingArgs {
  std::string api_key;
  std::optional<std::string> host;
};

struct CreateLogStreamArgs {
  std::variant<CreateDatadogArgs, CreateWebhookArgs, CreateAxiomArgs, CreateSentryArgs,
               CreatePostHogLogsArgs, CreatePostHogErrorTrackingArgs>
      kind;
  static CreateLogStreamArgs read(json::Reader& r, const json::PathStep& step);
};

// The kind of sink a body creates or updates (the order of the tags above).
model::log_sinks::SinkType sink_type_of_body(size_t kind_index);

// The stored configurations of the kinds other than webhook (whose secret the endpoint makes):
// Datadog and Axiom on event format version 2, Sentry on exception format version 2. Each
// check's error as is.
model::log_sinks::SinkConfig datadog_config(CreateDatadogArgs args);
model::log_sinks::SinkConfig axiom_config(CreateAxiomArgs args);
model::log_sinks::SinkConfig sentry_config(CreateSentryArgs args);
model::log_sinks::SinkConfig posthog_logs_config(CreatePostHogLogsArgs args);
model::log_sinks::SinkConfig posthog_error_tracking_config(CreatePostHogErrorTrackingArgs args);
model::log_sinks::SinkConfig webhook_config(CreateWebhookArgs args, std::string secret);

// ---- update bodies

struct UpdateDatadogArgs {
  std::optional<DatadogSiteLocation> site_location;
  std::optional<std::string> dd_api_key;
  std::optional<std::vector<std::string>> dd_tags;
  Change<std::string> service;
  Change<TopicList> topics;
};
struct UpdateWebhookArgs {
  std::optional<std::string> url;
  std::optional<WebhookFormat> format;
  Change<TopicList> topics;
};
struct UpdateAxiomArgs {
  std::optional<std::string> api_key;
  std::optional<std::string> dataset_name;
  std::optional<std::vector<AxiomAttribute>> attributes;
  Change<std::string> ingest_url;
  Change<TopicList> topics;
};
struct UpdateSentryArgs {
  std::optional<std::string> dsn;
  std::optional<SentryTags> tags;
};
struct UpdatePostHogLogsArgs {
  std::optional<std::string> api_key;
  Change<std::string> host;
  Change<std::string> service_name;
  Change<TopicList> topics;
};
struct UpdatePostHogErrorTrackingArgs {
  std::optional<std::string> api_key;
  Change<std::string> host;
};

struct UpdateLogStreamArgs {
  std::variant<UpdateDatadogArgs, UpdateWebhookArgs, UpdateAxiomArgs, UpdateSentryArgs,
               UpdatePostHogLogsArgs, UpdatePostHogErrorTrackingArgs>
      kind;
  static UpdateLogStreamArgs read(json::Reader& r, const json::PathStep& step);
};

// The stored configuration with the body merged in, member by member, each kind's checks in
// its order. BadRequest "UnsupportedLogStreamType" for a local file sink, "LogStreamTypeMismatch"
// for a body of another kind.
model::log_sinks::SinkConfig merge_update(const model::log_sinks::SinkConfig& stored,
                                          UpdateLogStreamArgs args);

// ---- the API description: (name, schema) pairs

std::vector<std::pair<std::string, json::Value>> create_args_schemas();
std::vector<std::pair<std::string, json::Value>> update_args_schemas();
// `DatadogSiteLocation`, `WebhookFormat`, `AxiomAttribute`, `LogTopic`.
std::vector<std::pair<std::string, json::Value>> shared_schemas();
// The six kinds' titles, tags and view, create and update record names, in tag order.
struct KindNames {
  std::string_view title;
  std::string_view tag;
};
inline constexpr KindNames kKinds[] = {{"Datadog", "datadog"},
                                       {"Webhook", "webhook"},
                                       {"Axiom", "axiom"},
                                       {"Sentry", "sentry"},
                                       {"PostHogLogs", "postHogLogs"},
                                       {"PostHogErrorTracking", "postHogErrorTracking"}};
// {"allOf": [ref, {"type": "object", "required": ["logStreamType"], "properties":
// {"logStreamType": {"type": "string", "enum": [tag]}}}], "title": title}.
json::Value tagged_member(json::Value schema, std::string_view tag, std::string_view title);

}  // namespace quorva::local_backend::log_sinks
