#pragma once
// Audit log lines: JSON bodies a function writes to record who did what. A body may hold variable
// references, objects of exactly one member "$var" naming one of "requestId", "ip", "userAgent",
// "now" and "quorvaActor", which the server fills in after the run; the function itself never sees
// those values. Resolution checks the number of lines and a bound on their sizes: each reference
// is charged the largest size a variable's JSON text may have (`kMaxVarLength`), whatever its
// actual value, so the limits do not depend on the request.
//
// Failures are BadRequest errors tagged "UnknownAuditLogVar", "AuditLogLineTooLarge",
// "TooManyAuditLogLines" and "AuditLogLinesTooLarge"; a variable longer than the bound is an
// internal error. Nothing is resolved partly: callers get every line or one error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/execution_context/execution_context.h"
#include "common/runtime/runtime.h"

namespace quorva::events::audit_log_lines {

// The longest JSON text a variable's value may have, in bytes.
inline constexpr uint64_t kMaxVarLength = 1026;

// Who acted, as the key and identity layer derives it from an admin or acting identity.
struct QuorvaActorVar {
  struct Member {
    uint64_t member_id = 0;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct Token {
    std::optional<uint64_t> member_id;
    uint64_t token_id = 0;
    std::optional<std::string> client_id;
    friend bool operator==(const Token&, const Token&) = default;
  };
  std::variant<Member, Token> who;

  // {"kind": "member", "memberId": n} or
  // {"kind": "token", "memberId": n|null, "tokenId": n, "clientId": s|null}.
  json::Value to_json() const;
  friend bool operator==(const QuorvaActorVar&, const QuorvaActorVar&) = default;
};

class AuditLogVars {
 public:
  // Client-supplied texts (address, user agent) are cut at a character boundary so that their
  // JSON text fits `kMaxVarLength`: an oversized header must not fail the run.
  AuditLogVars(std::string request_id, std::optional<std::string> ip,
               std::optional<std::string> user_agent, runtime::UnixTimestamp now,
               std::optional<QuorvaActorVar> quorva_actor);

  // The request id and client metadata of the run's context, `actor` as the caller derived it
  // from the run's identity (none for system, user and unauthenticated identities), "now" from
  // the runtime's wall clock; then `check_var_lengths`.
  static AuditLogVars from_context(runtime::Runtime& rt,
                                   const common::execution_context::ExecutionContext& context,
                                   std::optional<QuorvaActorVar> actor);

  // Throws the internal error "Audit log var "{}" serialized length {} exceeds max {}. This
  // should be impossible." for the first variable (in name order of the table) that is too long.
  void check_var_lengths() const;

  // The JSON value a reference to `name` is replaced by; none for an unknown name.
  std::optional<json::Value> lookup(std::string_view name) const;

  const std::string& request_id() const { return request_id_; }
  const std::optional<std::string>& ip() const { return ip_; }
  const std::optional<std::string>& user_agent() const { return user_agent_; }
  runtime::UnixTimestamp now() const { return now_; }
  const std::optional<QuorvaActorVar>& quorva_actor() const { return quorva_actor_; }

 private:
  std::string request_id_;
  std::optional<std::string> ip_;
  std::optional<std::string> user_agent_;
  runtime::UnixTimestamp now_;
  std::optional<QuorvaActorVar> quorva_actor_;
};

// The longest prefix of `text`, cut at a character boundary, whose JSON string literal (quotes
// included) takes at most `max_json_len` bytes.
std::string truncate_for_json(std::string_view text, uint64_t max_json_len);

// Replaces every reference inside `value` by its variable's value (not scanned again) and returns
// the number of replacements. An unknown name throws "UnknownAuditLogVar"; `value` may then be
// partly replaced, so callers work on a copy.
uint64_t resolve_vars(json::Value& value, const AuditLogVars& vars);

struct ResolvedAuditLogLine {
  json::Value body;
  // The unresolved body's compact length plus `kMaxVarLength` per reference.
  uint64_t max_possible_size = 0;
};

struct ResolvedAuditLogLines {
  std::vector<ResolvedAuditLogLine> lines;
  // The "now" the lines were resolved with.
  runtime::UnixTimestamp timestamp;

  // Each body as compact JSON, in order.
  std::vector<std::string> to_json_strings() const;
};

struct AuditLogLine {
  json::Value body;

  uint64_t heap_size() const;
  // Resolves a copy; the line is unchanged. Throws "UnknownAuditLogVar" or, when the maximum
  // possible size is above AUDIT_LOG_MAX_LINE_SIZE_BYTES, "AuditLogLineTooLarge".
  ResolvedAuditLogLine resolve_body(const AuditLogVars& vars) const;
};

class AuditLogLines {
 public:
  AuditLogLines() = default;
  explicit AuditLogLines(std::vector<AuditLogLine> lines);

  const std::vector<AuditLogLine>& lines() const { return lines_; }
  size_t size() const { return lines_.size(); }
  // The sum of the lines' heap sizes, counted when the list was built.
  uint64_t heap_size() const { return heap_size_; }

  // More than AUDIT_LOG_MAX_LINES lines throws "TooManyAuditLogLines" before anything is
  // resolved; then each line is resolved in order; a sum of maximum sizes above
  // AUDIT_LOG_MAX_TOTAL_SIZE_BYTES throws "AuditLogLinesTooLarge".
  ResolvedAuditLogLines resolve_bodies(const AuditLogVars& vars) const;

 private:
  std::vector<AuditLogLine> lines_;
  uint64_t heap_size_ = 0;
};

}  // namespace quorva::events::audit_log_lines
