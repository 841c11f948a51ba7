#pragma once
// Which deployment and which public domain a request was addressed to, from its host:
// "{instance}[.{label}].quorva.cloud" (the API domain) or "...quorva.site" (the HTTP-actions
// domain). The pattern is anchored at the end only, so extra labels in front are skipped.
// Any other host (localhost, an address) falls back to the instance named by the environment
// variable QUORVA_SITE (read at each fallback; empty when unset) and the API domain.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "common/http/message.h"
#include "common/http/request_destination.h"

namespace quorva::common::http {

// The hosted-deployment base label of the pattern.
inline constexpr std::string_view kQuorvaDomainBase = "quorva";

struct ResolvedHostname {
  std::string instance_name;
  RequestDestination destination = RequestDestination::QuorvaCloud;
  friend bool operator==(const ResolvedHostname&, const ResolvedHostname&) = default;
};

// The JSON form: the text as a string; an object whose single member is named by the text and
// holds null is read too. Anything else fails with the JSON reader's data errors ("unknown variant
// `{}`, expected `quorvaCloud` or `quorvaSite`", "invalid type: {}, expected variant identifier").
RequestDestination request_destination_from_json(const json::Value& value);

// The URI's host matched against the pattern: none when it does not match. A URI without a host
// throws "URI does not have valid host". The URI may be a bare authority ("host:port").
std::optional<ResolvedHostname> resolve_quorva_domain(std::string_view uri);

// The host a request was addressed to: the `host` directive of `Forwarded`, else
// `X-Forwarded-Host`, else `Host`, else the authority of an absolute target; none without any.
std::optional<std::string> request_host(const Request& request);

// Never fails: the resolution of `request_host`, or the fallback.
struct ExtractResolvedHostname {
  static ResolvedHostname extract(const Request& request);
};

}  // namespace quorva::common::http
