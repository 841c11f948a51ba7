#pragma once
// The AWS Firehose client, as far as the server uses the service: PutRecordBatch, which hands a
// list of records to a delivery stream in one request.
//
// The request is the service's JSON 1.1 protocol (POST / with the target
// "Firehose_20150804.PutRecordBatch" and a body of the stream name and the records as base64),
// signed with SigV4 for the service "firehose" and sent over the shared `HttpTransport` with the
// retry policy of aws_utils/retry.h. The endpoint is https://firehose.{region}.amazonaws.com
// unless the configuration names another.
//
// Errors: an error answer throws an `errors::Error` holding `FirehoseServiceError` (status, the
// service's error code and message); transport failures hold `TransportError`. An answer that
// accepts the request but rejects some of its records is no error: the output says which.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws_utils/credentials.h"
#include "aws_utils/http_transport.h"
#include "aws_utils/retry.h"
#include "common/runtime/runtime.h"

namespace quorva::aws_utils {

struct FirehoseClientConfig {
  std::string region;
  // Scheme, host and port of another endpoint (a loopback receiver in tests).
  std::optional<std::string> endpoint_url;
  CredentialsProviderPtr credentials;
  RetryConfig retry;
  std::optional<runtime::Duration> connect_timeout = std::chrono::seconds(10);
  // Per attempt: a receiver that never answers must not hold its caller forever.
  std::optional<runtime::Duration> timeout = std::chrono::seconds(30);
  // The transport; `HttpTransport::shared()` when null.
  std::shared_ptr<HttpTransport> transport;
};

// What the service answered for one record, in record order: its id when it was taken, else the
// error code and message.
struct FirehosePutRecordBatchEntry {
  std::optional<std::string> record_id;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};
struct FirehosePutRecordBatchOutput {
  int64_t failed_put_count = 0;
  std::vector<FirehosePutRecordBatchEntry> request_responses;
};

// An error answer of the service.
class FirehoseServiceError final : public errors::ErrorObjectBase<FirehoseServiceError> {
 public:
  FirehoseServiceError(uint16_t status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}
  // "service error: {code}: {message} (status {status})".
  std::string display() const override;
  uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  uint16_t status_;
  std::string code_;
  std::string message_;
};

class FirehoseClient {
 public:
  virtual ~FirehoseClient() = default;
  // Sends all records to the stream in one request; a failure of the request as a whole throws.
  virtual runtime::Future<FirehosePutRecordBatchOutput> put_record_batch(
      std::string delivery_stream_name, std::vector<std::string> records) = 0;
};

// The client of the service over `config`; throws for an unusable endpoint URL or a missing
// credentials provider.
std::shared_ptr<FirehoseClient> make_firehose_client(FirehoseClientConfig config);

}  // namespace quorva::aws_utils
