#pragma once
// The settings of a webhook sink, read from their stored form: the destination URL, the body
// format and the signing secret (the HMAC-SHA256 key of every request), and the optional topic
// subscription; and the making of a new signing secret.
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "common/runtime/runtime.h"
#include "model/log_sinks/types/stored.h"

namespace quorva::model::log_sinks {

// How a batch is laid out in a request body: one JSON array ("json"), or one JSON object per
// line ("jsonl").
enum class WebhookFormat : uint8_t { Json, Jsonl };
std::string_view to_string(WebhookFormat f);
// Exactly "json" or "jsonl"; otherwise "unknown variant `{}`, expected `json` or `jsonl`".
WebhookFormat webhook_format_from_str(std::string_view text);

struct WebhookConfig {
  url::Url url;
  WebhookFormat format = WebhookFormat::Json;
  std::string hmac_secret;
  std::optional<TopicSet> topics = std::nullopt;

  // From the stored settings: "missing field `{}`" for an absent url, format or secret, "invalid
  // type: ..., expected a string" for one that is no text, the format's error, and "invalid URL"
  // for a URL that is not absolute.
  static WebhookConfig from_stored(const WebhookSinkConfig& stored);
  WebhookSinkConfig to_stored() const;
  // "WebhookConfig { url: ... }": neither the URL nor the secret is shown.
  static std::string_view display() { return "WebhookConfig { url: ... }"; }
  friend bool operator==(const WebhookConfig&, const WebhookConfig&) = default;
};

// 32 lower-case hexadecimal digits of a version-4 UUID drawn from the runtime's generator.
std::string generate_webhook_hmac_secret(runtime::Runtime& rt);

}  // namespace quorva::model::log_sinks
