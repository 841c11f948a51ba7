#include "events/audit_log_lines.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "value/heap_size.h"

namespace quorva::events::audit_log_lines {

namespace {

using errors::ErrorMetadata;

constexpr std::string_view kVarKey = "$var";

errors::Error bad_request(std::string_view tag, std::string msg) {
  return errors::Error(ErrorMetadata::bad_request(errors::ErrorText(std::string(tag)),
                                                  errors::ErrorText(std::move(msg))));
}

uint64_t json_length(const json::Value& v) { return json::to_string(v).size(); }

// The bytes one UTF-8 character starting with `lead` takes (1 for a stray continuation byte).
size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The bytes the JSON writer spends on one ASCII byte inside a string literal.
uint64_t escaped_length(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// The name a reference holds, or null when `v` is ordinary data.
const std::string* reference_name(const json::Value& v) {
  if (!v.is_object()) return nullptr;
  const json::Object& o = v.as_object();
  if (o.size() != 1 || o[0].key != kVarKey || !o[0].value.is_string()) return nullptr;
  return &o[0].value.as_string();
}

}  // namespace

json::Value QuorvaActorVar::to_json() const {
  if (const auto* m = std::get_if<Member>(&who)) {
    return json::Object{{"kind", "member"}, {"memberId", m->member_id}};
  }
  const auto& t = std::get<Token>(who);
  return json::Object{
      {"kind", "token"},
      {"memberId", t.member_id ? json::Value(*t.member_id) : json::Value()},
      {"tokenId", t.token_id},
      {"clientId", t.client_id ? json::Value(*t.client_id) : json::Value()},
  };
}

std::string truncate_for_json(std::string_view text, uint64_t max_json_len) {
  uint64_t used = 2;  // the quotes
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t n = std::min(char_length(lead), text.size() - i);
    uint64_t cost = lead < 0x80 ? escaped_length(lead) : n;
    if (used + cost > max_json_len) break;
    used += cost;
    i += n;
  }
  return std::string(text.substr(0, i));
}

AuditLogVars::AuditLogVars(std::string request_id, std::optional<std::string> ip,
                           std::optional<std::string> user_agent, runtime::UnixTimestamp now,
                           std::optional<QuorvaActorVar> quorva_actor)
    : request_id_(std::move(request_id)), now_(now), quorva_actor_(std::move(quorva_actor)) {
  if (ip) ip_ = truncate_for_json(*ip, kMaxVarLength);
  if (user_agent) user_agent_ = truncate_for_json(*user_agent, kMaxVarLength);
}

AuditLogVars AuditLogVars::from_context(runtime::Runtime& rt,
                                        const common::execution_context::ExecutionContext& context,
                                        std::optional<QuorvaActorVar> actor) {
  const auto& meta = context.request_metadata;
  std::optional<std::string> ip;
  if (meta.ip) ip = meta.ip->as_str();
  std::optional<std::string> user_agent;
  if (meta.user_agent) user_agent = meta.user_agent->as_str();
  AuditLogVars vars(context.request_id.as_str(), std::move(ip), std::move(user_agent),
                    rt.unix_timestamp(), std::move(actor));
  vars.check_var_lengths();
  return vars;
}

std::optional<json::Value> AuditLogVars::lookup(std::string_view name) const {
  if (name == "requestId") return json::Value(request_id_);
  if (name == "ip") return ip_ ? json::Value(*ip_) : json::Value();
  if (name == "userAgent") return user_agent_ ? json::Value(*user_agent_) : json::Value();
  if (name == "now") return json::Value(now_.as_ms_since_epoch());
  if (name == "quorvaActor") return quorva_actor_ ? quorva_actor_->to_json() : json::Value();
  return std::nullopt;
}

void AuditLogVars::check_var_lengths() const {
  for (std::string_view name : {"requestId", "ip", "userAgent", "now", "quorvaActor"}) {
    uint64_t len = json_length(*lookup(name));
    if (len > kMaxVarLength) {
      throw errors::Error(fmt::format(
          "Audit log var \"{}\" serialized length {} exceeds max {}. This should be impossible.",
          name, len, kMaxVarLength));
    }
  }
}

uint64_t resolve_vars(json::Value& value, const AuditLogVars& vars) {
  if (const std::string* name = reference_name(value)) {
    auto replacement = vars.lookup(*name);
    if (!replacement) {
      throw bad_request("UnknownAuditLogVar",
                        fmt::format("Unknown audit log variable: \"{}\"", *name));
    }
    value = std::move(*replacement);
    return 1;
  }
  uint64_t count = 0;
  if (value.is_array()) {
    for (auto& e : value.as_array()) count += resolve_vars(e, vars);
  } else if (value.is_object()) {
    for (auto& m : value.as_object()) count += resolve_vars(m.value, vars);
  }
  return count;
}

uint64_t AuditLogLine::heap_size() const { return value::heap_size_of(body); }

ResolvedAuditLogLine AuditLogLine::resolve_body(const AuditLogVars& vars) const {
  uint64_t unresolved_len = json_length(body);
  json::Value copy = body;
  uint64_t n = resolve_vars(copy, vars);
  // Checked arithmetic: a body is far below these bounds, but the sum must never wrap.
  uint64_t max_size =
      value::heap_detail::add(unresolved_len, value::heap_detail::mul(n, kMaxVarLength));
  const uint64_t limit = common::knobs::AUDIT_LOG_MAX_LINE_SIZE_BYTES.get();
  if (max_size > limit) {
    throw bad_request("AuditLogLineTooLarge",
                      fmt::format("An audit log line may have a maximum possible size of {} bytes, "
                                  "but this line could be up to {} bytes.",
                                  limit, max_size));
  }
  return ResolvedAuditLogLine{std::move(copy), max_size};
}

AuditLogLines::AuditLogLines(std::vector<AuditLogLine> lines) : lines_(std::move(lines)) {
  for (const auto& l : lines_) heap_size_ = value::heap_detail::add(heap_size_, l.heap_size());
}

ResolvedAuditLogLines AuditLogLines::resolve_bodies(const AuditLogVars& vars) const {
  const uint64_t max_lines = common::knobs::AUDIT_LOG_MAX_LINES.get();
  if (lines_.size() > max_lines) {
    throw bad_request(
        "TooManyAuditLogLines",
        fmt::format("Function execution exceeded the maximum of {} audit log lines.", max_lines));
  }
  ResolvedAuditLogLines out;
  out.lines.reserve(lines_.size());
  uint64_t total = 0;
  for (const auto& line : lines_) {
    out.lines.push_back(line.resolve_body(vars));
    total = value::heap_detail::add(total, out.lines.back().max_possible_size);
  }
  const uint64_t max_total = common::knobs::AUDIT_LOG_MAX_TOTAL_SIZE_BYTES.get();
  if (total > max_total) {
    throw bad_request(
        "AuditLogLinesTooLarge",
        fmt::format("The total maximum possible size of audit log lines from a single "
                    "function execution is {} bytes, but this execution could produce "
                    "up to {} bytes.",
                    max_total, total));
  }
  out.timestamp = vars.now();
  return out;
}

std::vector<std::string> ResolvedAuditLogLines::to_json_strings() const {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(json::to_string(l.body));
  return out;
}

}  // namespace quorva::events::audit_log_lines
