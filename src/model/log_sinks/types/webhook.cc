#include "model/log_sinks/types/webhook.h"

#include <fmt/format.h>

#include <array>

#include "base/error/error.h"
#include "model/log_sinks/types/stored_text.h"

namespace quorva::model::log_sinks {


std::string_view to_string(WebhookFormat f) { return f == WebhookFormat::Json ? "json" : "jsonl"; }

WebhookFormat webhook_format_from_str(std::string_view text) {
  if (text == "json") return WebhookFormat::Json;
  if (text == "jsonl") return WebhookFormat::Jsonl;
  throw errors::Error(fmt::format("unknown variant `{}`, expected `json` or `jsonl`", text));
}

WebhookConfig WebhookConfig::from_stored(const WebhookSinkConfig& stored) {
  const std::string url_text = required_text(stored.url, "url");
  const WebhookFormat format = webhook_format_from_str(required_text(stored.format, "format"));
  std::string secret = required_text(stored.hmac_secret, "hmacSecret");
  std::optional<url::Url> parsed = url::Url::parse(url_text);
  // The URL itself is not repeated: it may carry a token of the receiver.
  if (!parsed) throw errors::Error("invalid URL");
  return WebhookConfig{.url = std::move(*parsed),
                       .format = format,
                       .hmac_secret = std::move(secret),
                       .topics = stored.topics};
}

WebhookSinkConfig WebhookConfig::to_stored() const {
  WebhookSinkConfig out;
  out.url = value::QuorvaValue::string(url.href());
  out.format = value::QuorvaValue::string(std::string(to_string(format)));
  out.hmac_secret = value::QuorvaValue::string(hmac_secret);
  out.topics = topics;
  return out;
}

std::string generate_webhook_hmac_secret(runtime::Runtime& rt) {
  std::array<uint8_t, 16> bytes{};
  rt.rng()->fill_bytes(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace quorva::model::log_sinks
