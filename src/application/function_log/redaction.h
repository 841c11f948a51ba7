#pragma once
// What clients see of a function's console lines and errors.
//
// A deployment can be set to hide from clients what its functions print and the details of the
// errors they throw. `LogVisibility` is asked once per call whether to redact; the client forms of
// an error (`RedactedJsError`) and of the lines (`RedactedLogLines`) carry the decision. Redaction
// only concerns what goes back to the caller: the function log, the log sinks and the dashboard
// still receive everything. Custom error data is never redacted: user code chose to send it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/js_error.h"
#include "common/execution_context/request_id.h"
#include "common/functions/udf_type.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/transaction.h"
#include "events/log_lines.h"
#include "sync_types/server_messages.h"
#include "udf/http_action.h"
#include "value/sha256.h"

namespace quorva::application::function_log {

class LogVisibility {
 public:
  virtual ~LogVisibility() = default;
  // True: this call's logs and errors are redacted for the caller.
  virtual runtime::Future<bool> should_redact_logs_and_error(
      database::Transaction& tx, common::identity::Identity identity,
      common::functions::AllowedVisibility allowed_visibility) = 0;
  // The decision when it is the same for every call, so that callers need not open a
  // transaction to ask; none when it depends on the call or on what the transaction reads.
  virtual std::optional<bool> fixed_decision() const { return std::nullopt; }
};

// One deployment-wide setting (`redact_logs_to_client`), whatever the call.
class RedactLogsToClient final : public LogVisibility {
 public:
  explicit RedactLogsToClient(bool redact_logs_to_client)
      : redact_logs_to_client_(redact_logs_to_client) {}
  runtime::Future<bool> should_redact_logs_and_error(
      database::Transaction& tx, common::identity::Identity identity,
      common::functions::AllowedVisibility allowed_visibility) override;
  std::optional<bool> fixed_decision() const override { return redact_logs_to_client_; }

 private:
  const bool redact_logs_to_client_;
};

using LogVisibilityPtr = std::shared_ptr<LogVisibility>;

class RedactedJsError {
 public:
  RedactedJsError(errors::JsError error, bool redacted,
                  common::execution_context::RequestId request_id)
      : error_(std::move(error)), request_id_(std::move(request_id)), redacted_(redacted) {}

  // "[Request ID: {}] Server Error", then, unless redacted, a line break and the error's full
  // text (message and frames).
  std::string to_string() const;
  // "Server Error" when redacted, else the error's full text; no request id.
  std::string nested_to_string() const;
  // The error's full text, then one byte: 1 when redacted, 0 when not.
  void deduplication_hash(value::Sha256& hasher) const;
  std::optional<value::QuorvaValue> custom_data_if_any() &&;
  // The text form, with the custom data packed as JSON when there is some.
  sync_types::ErrorPayload into_error_payload() &&;
  // A 500 "application/json" response: {"code": "[Request ID: {}] Server Error[: message]",
  // "trace": full text (unless redacted), "data": custom data in the internal JSON form (when
  // there is some)}.
  std::vector<udf::HttpActionResponsePart> to_http_response_parts() &&;

  const errors::JsError& error() const { return error_; }
  bool redacted() const { return redacted_; }
  const common::execution_context::RequestId& request_id() const { return request_id_; }

 private:
  errors::JsError error_;
  common::execution_context::RequestId request_id_;
  bool redacted_;
};

// The printable lines a client receives: none when redacted.
struct RedactedLogLines {
  std::vector<std::string> lines;

  static RedactedLogLines from_log_lines(const events::log_lines::LogLines& log_lines,
                                         bool redacted);
  // A plain JSON array of strings.
  json::Value to_json() const;
  friend bool operator==(const RedactedLogLines&, const RedactedLogLines&) = default;
};

}  // namespace quorva::application::function_log
