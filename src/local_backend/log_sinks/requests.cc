#include "local_backend/log_sinks/requests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <functional>
#include <span>

#include "base/error/error.h"
#include "base/openapi/openapi.h"
#include "errors/error_chain.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "model/log_sinks/types/posthog.h"
#include "model/log_sinks/types/sentry.h"
#include "model/log_sinks/types/shown_url.h"
#include "value/field_name.h"

namespace quorva::local_backend::log_sinks {

namespace {

namespace ml = model::log_sinks;
using events::log_streaming::LogEventFormatVersion;

constexpr std::array<std::string_view, 6> kTags{"datadog",     "webhook",
                                                "axiom",       "sentry",
                                                "postHogLogs", "postHogErrorTracking"};

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::into_error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

// ---- the first pass: the tag and the kept members

struct TaggedBody {
  size_t kind = 0;
  bool array_form = false;
  std::vector<json::Member> members;   // object form, in body order
  std::vector<json::Value> elements;   // array form, after the tag
};

size_t read_tag(json::Reader& r) {
  const std::string name = json::read_string(r, "variant identifier");
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == name) return i;
  }
  r.fail_data(json::unknown_variant(name, json::expected_names(kTags)));
}

TaggedBody read_tagged(json::Reader& r, const json::PathStep& step, std::string_view enum_name) {
  return json::at_step(step, [&] {
    TaggedBody out;
    const json::Kind kind = r.peek();
    if (kind == json::Kind::kArray) {
      out.array_form = true;
      r.begin_array();
      if (!r.next_element()) r.fail_data(json::missing_field("logStreamType"));
      const json::PathStep tag_at = step.index(0);
      out.kind = json::at_step(tag_at, [&] { return read_tag(r); });
      for (size_t i = 1; r.next_element(); ++i) {
        const json::PathStep at = step.index(i);
        out.elements.push_back(json::at_step(at, [&] { return r.read_value(); }));
      }
      return out;
    }
    if (kind != json::Kind::kObject) {
      r.fail_data(json::invalid_type(json::describe_next(r),
                                     "internally tagged enum " + std::string(enum_name)));
    }
    r.begin_object();
    std::optional<size_t> tag;
    std::string key;
    while (r.next_member(key)) {
      if (key == "logStreamType") {
        if (tag) r.fail_data(json::duplicate_field("logStreamType"));
        const json::PathStep at = step.name("logStreamType");
        tag = json::at_step(at, [&] { return read_tag(r); });
        continue;
      }
      const json::PathStep at = step.name(key);
      json::Value v = json::at_step(at, [&] { return r.read_value(); });
      out.members.push_back(json::Member{key, std::move(v)});
    }
    if (!tag) r.fail_data(json::missing_field("logStreamType"));
    out.kind = *tag;
    return out;
  });
}

// ---- the second pass: the kind's members, without key or position

using ReadMember = std::function<void(size_t, const json::Value&)>;

// `read(i, value)` for each member given, in body order. An object must hold the first
// `required` members; an array at least `min_elements` elements and at most one per member.
void match_members(const TaggedBody& body, std::string_view struct_name,
                   std::span<const std::string_view> fields, size_t required, size_t min_elements,
                   const ReadMember& read) {
  if (body.array_form) {
    const size_t n = body.elements.size();
    for (size_t i = 0; i < n && i < fields.size(); ++i) read(i, body.elements[i]);
    if (n < min_elements) {
      json::fail_data(json::invalid_length(
          n, fmt::format("{} with {} elements", struct_name, fields.size())));
    }
    if (n > fields.size()) {
      json::fail_data(
          json::invalid_length(n, fmt::format("{} elements in sequence", fields.size())));
    }
    return;
  }
  std::vector<bool> seen(fields.size());
  for (const json::Member& m : body.members) {
    size_t i = 0;
    while (i < fields.size() && fields[i] != m.key) ++i;
    if (i == fields.size()) continue;
    if (seen[i]) json::fail_data(json::duplicate_field(fields[i]));
    seen[i] = true;
    read(i, m.value);
  }
  for (size_t i = 0; i < required; ++i) {
    if (!seen[i]) json::fail_data(json::missing_field(fields[i]));
  }
}

std::string text(const json::Value& v) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), "a string"));
  return v.as_string();
}

std::optional<std::string> optional_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

Change<std::string> change_text(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(text(v));
}

const json::Array& sequence(const json::Value& v) {
  if (!v.is_array()) json::fail_data(json::invalid_type(json::describe(v), "a sequence"));
  return v.as_array();
}

std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Value& e : sequence(v)) out.push_back(text(e));
  return out;
}

// A model reader's refusal as a data error of the body.
template <typename F>
auto as_data_error(F&& f) {
  try {
    return f();
  } catch (const errors::Error& e) {
    if (json::find_json_error(e) != nullptr) throw;
    json::fail_data(e.display());
  }
}

DatadogSiteLocation site_location(const json::Value& v) {
  const std::string t = text(v);
  return as_data_error([&] { return ml::datadog_site_location_from_str(t); });
}

WebhookFormat webhook_format(const json::Value& v) {
  const std::string t = text(v);
  return as_data_error([&] { return ml::webhook_format_from_str(t); });
}

std::vector<AxiomAttribute> attributes(const json::Value& v) {
  std::vector<AxiomAttribute> out;
  for (const json::Value& e : sequence(v)) {
    if (!e.is_object()) json::fail_data(json::invalid_type(json::describe(e), "struct AxiomAttribute"));
    std::optional<std::string> key, value;
    for (const json::Member& m : e.as_object()) {
      std::optional<std::string>* slot = m.key == "key" ? &key : m.key == "value" ? &value : nullptr;
      if (slot == nullptr) continue;
      if (*slot) json::fail_data(json::duplicate_field(m.key));
      *slot = text(m.value);
    }
    if (!key) json::fail_data(json::missing_field("key"));
    if (!value) json::fail_data(json::missing_field("value"));
    out.push_back(AxiomAttribute{std::move(*key), std::move(*value)});
  }
  return out;
}

SentryTags sentry_tags(const json::Value& v) {
  if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), "a map"));
  SentryTags out;
  for (const json::Member& m : v.as_object()) {
    as_data_error([&] { return value::FieldName::from_str(m.key); });
    out[m.key] = text(m.value);
  }
  return out;
}

TopicList topics(const json::Value& v) {
  TopicList out;
  for (const json::Value& e : sequence(v)) out.push_back(events::log_streaming::log_topic_from_json(e));
  return out;
}

std::optional<TopicList> optional_topics(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return topics(v);
}

Change<TopicList> change_topics(const json::Value& v) {
  if (v.is_null()) return std::optional<TopicList>();
  return std::optional<TopicList>(topics(v));
}

// A keep-or-replace member: null keeps.
template <typename T, typename F>
std::optional<T> given(const json::Value& v, F&& read) {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

// Each kind's members in table order.
constexpr std::string_view kDatadogFields[] = {"siteLocation", "ddApiKey", "ddTags", "service",
                                               "topics"};
constexpr std::string_view kWebhookFields[] = {"url", "format", "topics"};
constexpr std::string_view kAxiomFields[] = {"apiKey", "datasetName", "attributes", "ingestUrl",
                                             "topics"};
constexpr std::string_view kSentryFields[] = {"dsn", "tags"};
constexpr std::string_view kPostHogLogsFields[] = {"apiKey", "host", "serviceName", "topics"};
constexpr std::string_view kPostHogErrorTrackingFields[] = {"apiKey", "host"};

}  // namespace

// ---- the checks

void validate_axiom_ingest_url(const std::optional<std::string>& url) {
  if (!url) return;
  for (std::string_view allowed : kAllowedAxiomIngestUrls) {
    if (*url == allowed) return;
  }
  throw bad_request("InvalidAxiomIngestUrl",
                    fmt::format("Invalid Axiom ingest URL: {}. Must be one of: {}", *url,
                                fmt::join(kAllowedAxiomIngestUrls, ", ")));
}

namespace {
std::optional<url::Url> web_url(std::string_view text) {
  std::optional<url::Url> parsed = url::Url::parse(text);
  if (parsed && parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  return parsed;
}
}  // namespace

void validate_posthog_host(const std::optional<std::string>& host) {
  if (!host) return;
  if (!web_url(*host)) {
    throw bad_request("InvalidPostHogHost", fmt::format("Invalid PostHog host URL: {}", *host));
  }
}

std::optional<TopicSet> validate_subscribed_topics(std::optional<TopicList> topics) {
  if (!topics) return std::nullopt;
  if (topics->empty()) {
    throw bad_request("EmptyLogTopics", "A log stream must be subscribed to at least one topic.");
  }
  for (LogTopic t : *topics) {
    if (!events::log_streaming::is_subscribable(t)) {
      throw bad_request("InvalidLogTopic",
                        fmt::format("Log stream topic `{}` cannot be subscribed to",
                                    events::log_streaming::to_string(t)));
    }
  }
  return TopicSet(topics->begin(), topics->end());
}

std::optional<TopicSet> resolve_topics_update(Change<TopicList> update,
                                              std::optional<TopicSet> current) {
  if (!update) return current;
  return validate_subscribed_topics(std::move(*update));
}

url::Url parse_webhook_url(std::string_view text) {
  std::optional<url::Url> parsed = web_url(text);
  if (!parsed) throw bad_request("InvalidWebhookUrl", "The URL passed was invalid");
  return std::move(*parsed);
}

sentry::Dsn parse_sentry_dsn(std::string_view text) {
  try {
    return sentry::Dsn::parse(text);
  } catch (const errors::Error& e) {
    errors::Error out = e;
    out.context(
        errors::ErrorMetadata::bad_request("InvalidSentryDsn", "The Sentry DSN passed was invalid"));
    throw out;
  }
}

void check_axiom_attribute_count(size_t count) {
  if (count > *common::knobs::AXIOM_MAX_ATTRIBUTES) {
    throw errors::Error("Exceeded max number of Axiom attributes.");
  }
}

// ---- create bodies

model::log_sinks::SinkType sink_type_of_body(size_t kind_index) {
  static constexpr ml::SinkType kTypes[] = {ml::SinkType::Datadog,    ml::SinkType::Webhook,
                                            ml::SinkType::Axiom,      ml::SinkType::Sentry,
                                            ml::SinkType::PostHogLogs,
                                            ml::SinkType::PostHogErrorTracking};
  return kTypes[kind_index];
}

CreateLogStreamArgs CreateLogStreamArgs::read(json::Reader& r, const json::PathStep& step) {
  const TaggedBody body = read_tagged(r, step, "CreateLogStreamArgs");
  CreateLogStreamArgs out;
  switch (body.kind) {
    case 0: {
      CreateDatadogArgs a;
      match_members(body, "struct CreateDatadogLogStreamArgs", kDatadogFields, 3, 4,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.site_location = site_location(v);
                      if (i == 1) a.dd_api_key = text(v);
                      if (i == 2) a.dd_tags = texts(v);
                      if (i == 3) a.service = optional_text(v);
                      if (i == 4) a.topics = optional_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 1: {
      CreateWebhookArgs a;
      match_members(body, "struct CreateWebhookLogStreamArgs", kWebhookFields, 2, 2,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.url = text(v);
                      if (i == 1) a.format = webhook_format(v);
                      if (i == 2) a.topics = optional_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 2: {
      CreateAxiomArgs a;
      match_members(body, "struct CreateAxiomLogStreamArgs", kAxiomFields, 3, 4,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.api_key = text(v);
                      if (i == 1) a.dataset_name = text(v);
                      if (i == 2) a.attributes = attributes(v);
                      if (i == 3) a.ingest_url = optional_text(v);
                      if (i == 4) a.topics = optional_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 3: {
      CreateSentryArgs a;
      match_members(body, "struct CreateSentryLogStreamArgs", kSentryFields, 1, 2,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.dsn = text(v);
                      if (i == 1 && !v.is_null()) a.tags = sentry_tags(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 4: {
      CreatePostHogLogsArgs a;
      match_members(body, "struct CreatePostHogLogsLogStreamArgs", kPostHogLogsFields, 1, 3,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.api_key = text(v);
                      if (i == 1) a.host = optional_text(v);
                      if (i == 2) a.service_name = optional_text(v);
                      if (i == 3) a.topics = optional_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    default: {
      CreatePostHogErrorTrackingArgs a;
      match_members(body, "struct CreatePostHogErrorTrackingLogStreamArgs",
                    kPostHogErrorTrackingFields, 1, 2, [&](size_t i, const json::Value& v) {
                      if (i == 0) a.api_key = text(v);
                      if (i == 1) a.host = optional_text(v);
                    });
      out.kind = std::move(a);
      break;
    }
  }
  return out;
}

model::log_sinks::SinkConfig datadog_config(CreateDatadogArgs args) {
  std::optional<TopicSet> topics = validate_subscribed_topics(std::move(args.topics));
  ml::DatadogConfig config{.site_location = args.site_location,
                           .dd_api_key = std::move(args.dd_api_key),
                           .dd_tags = std::move(args.dd_tags),
                           .version = LogEventFormatVersion::V2,
                           .service = std::move(args.service),
                           .topics = std::move(topics)};
  return config;
}

model::log_sinks::SinkConfig axiom_config(CreateAxiomArgs args) {
  validate_axiom_ingest_url(args.ingest_url);
  std::optional<TopicSet> topics = validate_subscribed_topics(std::move(args.topics));
  ml::AxiomConfig config{.api_key = std::move(args.api_key),
                         .dataset_name = std::move(args.dataset_name),
                         .attributes = std::move(args.attributes),
                         .version = LogEventFormatVersion::V2,
                         .ingest_url = std::move(args.ingest_url),
                         .topics = std::move(topics)};
  return config;
}

model::log_sinks::SinkConfig sentry_config(CreateSentryArgs args) {
  ml::SentryConfig config{.dsn = parse_sentry_dsn(args.dsn),
                          .tags = std::move(args.tags),
                          .version = ml::ExceptionFormatVersion::V2};
  return config;
}

model::log_sinks::SinkConfig posthog_logs_config(CreatePostHogLogsArgs args) {
  validate_posthog_host(args.host);
  std::optional<TopicSet> topics = validate_subscribed_topics(std::move(args.topics));
  ml::PostHogLogsConfig config{.api_key = std::move(args.api_key),
                               .host = std::move(args.host),
                               .service_name = std::move(args.service_name),
                               .topics = std::move(topics)};
  return config;
}

model::log_sinks::SinkConfig posthog_error_tracking_config(CreatePostHogErrorTrackingArgs args) {
  validate_posthog_host(args.host);
  ml::PostHogErrorTrackingConfig config{.api_key = std::move(args.api_key),
                                        .host = std::move(args.host)};
  return config;
}

model::log_sinks::SinkConfig webhook_config(CreateWebhookArgs args, std::string secret) {
  url::Url url = parse_webhook_url(args.url);
  std::optional<TopicSet> topics = validate_subscribed_topics(std::move(args.topics));
  ml::WebhookConfig config{.url = std::move(url),
                           .format = args.format,
                           .hmac_secret = std::move(secret),
                           .topics = std::move(topics)};
  return config;
}

// ---- update bodies

UpdateLogStreamArgs UpdateLogStreamArgs::read(json::Reader& r, const json::PathStep& step) {
  const TaggedBody body = read_tagged(r, step, "UpdateLogStreamArgs");
  UpdateLogStreamArgs out;
  switch (body.kind) {
    case 0: {
      UpdateDatadogArgs a;
      match_members(body, "struct UpdateDatadogSinkArgs", kDatadogFields, 0, 0,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.site_location = given<DatadogSiteLocation>(v, site_location);
                      if (i == 1) a.dd_api_key = given<std::string>(v, text);
                      if (i == 2) a.dd_tags = given<std::vector<std::string>>(v, texts);
                      if (i == 3) a.service = change_text(v);
                      if (i == 4) a.topics = change_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 1: {
      UpdateWebhookArgs a;
      match_members(body, "struct UpdateWebhookSinkArgs", kWebhookFields, 0, 0,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.url = given<std::string>(v, text);
                      if (i == 1) a.format = given<WebhookFormat>(v, webhook_format);
                      if (i == 2) a.topics = change_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 2: {
      UpdateAxiomArgs a;
      match_members(body, "struct UpdateAxiomSinkArgs", kAxiomFields, 0, 0,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.api_key = given<std::string>(v, text);
                      if (i == 1) a.dataset_name = given<std::string>(v, text);
                      if (i == 2) a.attributes = given<std::vector<AxiomAttribute>>(v, attributes);
                      if (i == 3) a.ingest_url = change_text(v);
                      if (i == 4) a.topics = change_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    case 3: {
      UpdateSentryArgs a;
      match_members(body, "struct UpdateSentrySinkArgs", kSentryFields, 0, 0,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.dsn = given<std::string>(v, text);
                      if (i == 1) a.tags = given<SentryTags>(v, sentry_tags);
                    });
      out.kind = std::move(a);
      break;
    }
    case 4: {
      UpdatePostHogLogsArgs a;
      match_members(body, "struct UpdatePostHogLogsSinkArgs", kPostHogLogsFields, 0, 0,
                    [&](size_t i, const json::Value& v) {
                      if (i == 0) a.api_key = given<std::string>(v, text);
                      if (i == 1) a.host = change_text(v);
                      if (i == 2) a.service_name = change_text(v);
                      if (i == 3) a.topics = change_topics(v);
                    });
      out.kind = std::move(a);
      break;
    }
    default: {
      UpdatePostHogErrorTrackingArgs a;
      match_members(body, "struct UpdatePostHogErrorTrackingSinkArgs",
                    kPostHogErrorTrackingFields, 0, 0, [&](size_t i, const json::Value& v) {
                      if (i == 0) a.api_key = given<std::string>(v, text);
                      if (i == 1) a.host = change_text(v);
                    });
      out.kind = std::move(a);
      break;
    }
  }
  return out;
}

namespace {

template <typename T>
void replace(T& stored, std::optional<T> given) {
  if (given) stored = std::move(*given);
}

template <typename T>
void change(std::optional<T>& stored, Change<T> given) {
  if (given) stored = std::move(*given);
}

// Whether `given` is the stored URL as a view shows it (its credentials hidden): a client that
// sends a view back with another field edited keeps the stored URL, credentials and all.
bool is_shown_form(std::string_view given, std::string_view stored) {
  return given != stored && given == ml::redact_url(stored);
}

void change_url(std::optional<std::string>& stored, Change<std::string> given) {
  if (given && *given && stored && is_shown_form(**given, *stored)) return;
  change(stored, std::move(given));
}

[[noreturn]] void mismatch(std::string_view kind) {
  throw bad_request(
      "LogStreamTypeMismatch",
      fmt::format("Cannot update {} log stream with arguments for a different log stream type",
                  kind));
}

}  // namespace

model::log_sinks::SinkConfig merge_update(const model::log_sinks::SinkConfig& stored,
                                          UpdateLogStreamArgs args) {
  return std::visit(
      [&](const auto& kind) -> ml::SinkConfig {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ml::LocalSinkConfig>) {
          throw bad_request("UnsupportedLogStreamType",
                            "This log stream type does not support updates");
        } else if constexpr (std::is_same_v<K, ml::DatadogConfig>) {
          auto* a = std::get_if<UpdateDatadogArgs>(&args.kind);
          if (a == nullptr) mismatch("a Datadog");
          ml::DatadogConfig c = kind;
          c.topics = resolve_topics_update(std::move(a->topics), std::move(c.topics));
          replace(c.site_location, a->site_location);
          replace(c.dd_api_key, std::move(a->dd_api_key));
          replace(c.dd_tags, std::move(a->dd_tags));
          change(c.service, std::move(a->service));
          return c;
        } else if constexpr (std::is_same_v<K, ml::WebhookConfig>) {
          auto* a = std::get_if<UpdateWebhookArgs>(&args.kind);
          if (a == nullptr) mismatch("a Webhook");
          ml::WebhookConfig c = kind;
          if (a->url && !is_shown_form(*a->url, c.url.href())) {
            c.url = parse_webhook_url(*a->url);
          }
          c.topics = resolve_topics_update(std::move(a->topics), std::move(c.topics));
          replace(c.format, a->format);
          return c;
        } else if constexpr (std::is_same_v<K, ml::AxiomConfig>) {
          auto* a = std::get_if<UpdateAxiomArgs>(&args.kind);
          if (a == nullptr) mismatch("an Axiom");
          ml::AxiomConfig c = kind;
          replace(c.attributes, std::move(a->attributes));
          check_axiom_attribute_count(c.attributes.size());
          change_url(c.ingest_url, std::move(a->ingest_url));
          validate_axiom_ingest_url(c.ingest_url);
          c.topics = resolve_topics_update(std::move(a->topics), std::move(c.topics));
          replace(c.api_key, std::move(a->api_key));
          replace(c.dataset_name, std::move(a->dataset_name));
          return c;
        } else if constexpr (std::is_same_v<K, ml::SentryConfig>) {
          auto* a = std::get_if<UpdateSentryArgs>(&args.kind);
          if (a == nullptr) mismatch("a Sentry");
          ml::SentryConfig c = kind;
          if (a->dsn) c.dsn = parse_sentry_dsn(*a->dsn);
          if (a->tags) c.tags = std::move(*a->tags);
          return c;
        } else if constexpr (std::is_same_v<K, ml::PostHogLogsConfig>) {
          auto* a = std::get_if<UpdatePostHogLogsArgs>(&args.kind);
          if (a == nullptr) mismatch("a PostHog Logs");
          ml::PostHogLogsConfig c = kind;
          change_url(c.host, std::move(a->host));
          validate_posthog_host(c.host);
          c.topics = resolve_topics_update(std::move(a->topics), std::move(c.topics));
          replace(c.api_key, std::move(a->api_key));
          change(c.service_name, std::move(a->service_name));
          return c;
        } else {
          auto* a = std::get_if<UpdatePostHogErrorTrackingArgs>(&args.kind);
          if (a == nullptr) mismatch("a PostHog Error Tracking");
          ml::PostHogErrorTrackingConfig c = kind;
          change_url(c.host, std::move(a->host));
          validate_posthog_host(c.host);
          replace(c.api_key, std::move(a->api_key));
          return c;
        }
      },
      static_cast<const ml::SinkConfig::variant&>(stored));
}

// ---- the API description

json::Value tagged_member(json::Value schema, std::string_view tag, std::string_view title) {
  json::Value tag_object = json::Object{
      {"type", "object"},
      {"required", json::Array{"logStreamType"}},
      {"properties",
       json::Object{{"logStreamType",
                     json::Object{{"type", "string"}, {"enum", json::Array{std::string(tag)}}}}}}};
  return json::Object{{"allOf", json::Array{std::move(schema), std::move(tag_object)}},
                      {"title", std::string(title)}};
}

namespace {

json::Value typed(json::Value type, std::string_view description) {
  json::Object o{{"type", std::move(type)}};
  if (!description.empty()) o.push_back("description", std::string(description));
  return o;
}
json::Value nullable(std::string_view type) { return json::Array{std::string(type), "null"}; }
json::Value string_array(json::Value type, std::string_view description) {
  json::Object o{{"type", std::move(type)}, {"items", json::Object{{"type", "string"}}}};
  o.push_back("description", std::string(description));
  return o;
}
json::Value ref_array(json::Value type, std::string_view ref, std::string_view description) {
  json::Object o{{"type", std::move(type)}, {"items", openapi::schema_ref(ref)}};
  if (!description.empty()) o.push_back("description", std::string(description));
  return o;
}
json::Value tags_map(std::string_view description) {
  return json::Object{{"type", nullable("object")},
                      {"additionalProperties", json::Object{{"type", "string"}}},
                      {"description", std::string(description)}};
}
// An enumeration that an update may leave out: oneOf null or the reference.
json::Value optional_ref(std::string_view ref, std::string_view description) {
  return json::Object{
      {"oneOf", json::Array{json::Object{{"type", "null"}}, openapi::schema_ref(ref)}},
      {"description", std::string(description)}};
}
json::Value object_schema(json::Object properties, std::vector<std::string_view> required) {
  json::Object o{{"type", "object"}};
  if (!required.empty()) {
    json::Array names;
    for (std::string_view n : required) names.emplace_back(std::string(n));
    o.push_back("required", std::move(names));
  }
  o.push_back("properties", std::move(properties));
  return o;
}

constexpr std::string_view kSiteDoc = "Location of your Datadog deployment.";
constexpr std::string_view kDdKeyDoc = "Datadog API key for authentication.";
constexpr std::string_view kDdTagsDoc =
    "Optional comma-separated list of tags. These are sent to Datadog in each\nlog event via "
    "the `ddtags` field.";
constexpr std::string_view kServiceDoc = "Service name used as a special tag in Datadog.";
constexpr std::string_view kUrlDoc = "URL to send logs to.";
constexpr std::string_view kFormatDoc =
    "Format for the webhook payload. JSONL sends one object per line of\nrequest, JSON sends "
    "one array per request.";
constexpr std::string_view kAxiomKeyDoc = "Axiom API key for authentication.";
constexpr std::string_view kDatasetDoc =
    "Name of the dataset in Axiom. This is where the logs will be sent.";
constexpr std::string_view kAttributesDoc =
    "Optional list of attributes. These are extra fields and values sent to\nAxiom in each log "
    "event.";
constexpr std::string_view kIngestDoc = "Optional ingest endpoint for Axiom";
constexpr std::string_view kDsnDoc = "Sentry Data Source Name (DSN) to route exceptions to.";
constexpr std::string_view kTagsDoc = "Tags to add to all events routed to Sentry.";
constexpr std::string_view kPostHogKeyDoc = "PostHog project token.";
constexpr std::string_view kHostDoc = "PostHog host URL.";
constexpr std::string_view kCreateTopicsDoc =
    "The topics this log stream is subscribed to. Omit to\nsubscribe to all topics, including "
    "ones added in the future.";
constexpr std::string_view kUpdateTopicsDoc =
    "The topics this log stream is subscribed to. Omit to keep the current\nsubscription, or "
    "pass `null` to subscribe to all topics (including ones\nadded in the future).";

std::vector<std::pair<std::string, json::Value>> union_schemas(
    std::string_view union_name, std::span<const std::string_view> record_names,
    std::vector<json::Value> records) {
  std::vector<std::pair<std::string, json::Value>> out;
  json::Array members;
  for (size_t i = 0; i < records.size(); ++i) {
    members.push_back(
        tagged_member(openapi::schema_ref(record_names[i]), kKinds[i].tag, kKinds[i].title));
    out.emplace_back(std::string(record_names[i]), std::move(records[i]));
  }
  out.insert(out.begin(), {std::string(union_name), json::Object{{"oneOf", std::move(members)}}});
  for (auto& s : shared_schemas()) out.push_back(std::move(s));
  return out;
}

}  // namespace

std::vector<std::pair<std::string, json::Value>> shared_schemas() {
  json::Array sites, formats;
  for (std::string_view s : {"US1", "US3", "US5", "EU", "US1_FED", "AP1"}) sites.emplace_back(std::string(s));
  for (std::string_view f : {"json", "jsonl"}) formats.emplace_back(std::string(f));
  return {
      {"DatadogSiteLocation",
       json::Object{{"type", "string"},
                    {"description", "The Datadog deployment locations, used to construct URLs"},
                    {"enum", std::move(sites)}}},
      {"WebhookFormat", json::Object{{"type", "string"}, {"enum", std::move(formats)}}},
      {"AxiomAttribute", object_schema(json::Object{{"key", typed("string", "")},
                                                    {"value", typed("string", "")}},
                                       {"key", "value"})},
      {"LogTopic", events::log_streaming::log_topic_schema()},
  };
}

std::vector<std::pair<std::string, json::Value>> create_args_schemas() {
  static constexpr std::string_view kNames[] = {
      "CreateDatadogLogStreamArgs",    "CreateWebhookLogStreamArgs",
      "CreateAxiomLogStreamArgs",      "CreateSentryLogStreamArgs",
      "CreatePostHogLogsLogStreamArgs", "CreatePostHogErrorTrackingLogStreamArgs"};
  const auto topics = [] { return ref_array(nullable("array"), "LogTopic", kCreateTopicsDoc); };
  std::vector<json::Value> records;
  records.push_back(object_schema(
      json::Object{{"siteLocation", openapi::schema_ref("DatadogSiteLocation", std::string(kSiteDoc))},
                   {"ddApiKey", typed("string", kDdKeyDoc)},
                   {"ddTags", string_array("array", kDdTagsDoc)},
                   {"service", typed(nullable("string"), kServiceDoc)},
                   {"topics", topics()}},
      {"siteLocation", "ddApiKey", "ddTags"}));
  records.push_back(object_schema(
      json::Object{{"url", typed("string", kUrlDoc)},
                   {"format", openapi::schema_ref("WebhookFormat", std::string(kFormatDoc))},
                   {"topics", topics()}},
      {"url", "format"}));
  records.push_back(object_schema(
      json::Object{{"apiKey", typed("string", kAxiomKeyDoc)},
                   {"datasetName", typed("string", kDatasetDoc)},
                   {"attributes", ref_array("array", "AxiomAttribute", kAttributesDoc)},
                   {"ingestUrl", typed(nullable("string"), kIngestDoc)},
                   {"topics", topics()}},
      {"apiKey", "datasetName", "attributes"}));
  records.push_back(object_schema(
      json::Object{{"dsn", typed("string", kDsnDoc)}, {"tags", tags_map(kTagsDoc)}}, {"dsn"}));
  records.push_back(object_schema(
      json::Object{{"apiKey", typed("string", kPostHogKeyDoc)},
                   {"host", typed(nullable("string"), kHostDoc)},
                   {"serviceName",
                    typed(nullable("string"),
                          "OTLP service.name attribute. Defaults to the deployment name.")},
                   {"topics", topics()}},
      {"apiKey"}));
  records.push_back(object_schema(json::Object{{"apiKey", typed("string", kPostHogKeyDoc)},
                                               {"host", typed(nullable("string"), kHostDoc)}},
                                  {"apiKey"}));
  return union_schemas("CreateLogStreamArgs", kNames, std::move(records));
}

std::vector<std::pair<std::string, json::Value>> update_args_schemas() {
  static constexpr std::string_view kNames[] = {
      "UpdateDatadogSinkArgs", "UpdateWebhookSinkArgs",     "UpdateAxiomSinkArgs",
      "UpdateSentrySinkArgs",  "UpdatePostHogLogsSinkArgs", "UpdatePostHogErrorTrackingSinkArgs"};
  const auto topics = [] { return ref_array(nullable("array"), "LogTopic", kUpdateTopicsDoc); };
  const auto text = [](std::string_view doc) { return typed(nullable("string"), doc); };
  std::vector<json::Value> records;
  records.push_back(object_schema(
      json::Object{{"siteLocation", optional_ref("DatadogSiteLocation", kSiteDoc)},
                   {"ddApiKey", text(kDdKeyDoc)},
                   {"ddTags", string_array(nullable("array"), kDdTagsDoc)},
                   {"service", text(kServiceDoc)},
                   {"topics", topics()}},
      {}));
  records.push_back(object_schema(json::Object{{"url", text(kUrlDoc)},
                                               {"format", optional_ref("WebhookFormat", kFormatDoc)},
                                               {"topics", topics()}},
                                  {}));
  records.push_back(object_schema(
      json::Object{{"apiKey", text(kAxiomKeyDoc)},
                   {"datasetName", text(kDatasetDoc)},
                   {"attributes", ref_array(nullable("array"), "AxiomAttribute", kAttributesDoc)},
                   {"ingestUrl", text(kIngestDoc)},
                   {"topics", topics()}},
      {}));
  records.push_back(
      object_schema(json::Object{{"dsn", text(kDsnDoc)}, {"tags", tags_map(kTagsDoc)}}, {}));
  records.push_back(object_schema(json::Object{{"apiKey", text(kPostHogKeyDoc)},
                                               {"host", text(kHostDoc)},
                                               {"serviceName", text("OTLP service.name attribute.")},
                                               {"topics", topics()}},
                                  {}));
  records.push_back(object_schema(
      json::Object{{"apiKey", text(kPostHogKeyDoc)}, {"host", text(kHostDoc)}}, {}));
  return union_schemas("UpdateLogStreamArgs", kNames, std::move(records));
}

}  // namespace quorva::local_backend::log_sinks
