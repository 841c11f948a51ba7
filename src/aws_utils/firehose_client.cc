#include "aws_utils/firehose_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <span>

#include "aws_utils/endpoint.h"
#include "aws_utils/sigv4.h"
#include "base/json/json.h"
#include "value/base64.h"

namespace quorva::aws_utils {

std::string FirehoseServiceError::display() const {
  if (message_.empty()) return fmt::format("service error: {} (status {})", code_, status_);
  return fmt::format("service error: {}: {} (status {})", code_, message_, status_);
}

namespace {

constexpr std::string_view kTarget = "Firehose_20150804.PutRecordBatch";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";

// The error code of a JSON-protocol answer: "__type" (or the x-amzn-ErrorType header) without a
// namespace before "#" or a suffix after ":".
std::string bare_code(std::string_view raw) {
  if (const size_t hash = raw.rfind('#'); hash != std::string_view::npos) {
    raw = raw.substr(hash + 1);
  }
  if (const size_t colon = raw.find(':'); colon != std::string_view::npos) {
    raw = raw.substr(0, colon);
  }
  return std::string(raw);
}

std::optional<std::string> text_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

errors::Error service_error(const TransportResponse& answer) {
  std::string code;
  std::string message;
  try {
    const json::Value body = json::parse(answer.body);
    if (body.is_object()) {
      code = bare_code(text_member(body.as_object(), "__type").value_or(""));
      message = text_member(body.as_object(), "message")
                    .value_or(text_member(body.as_object(), "Message").value_or(""));
    }
  } catch (const errors::Error&) {
    // Not the service's JSON (a proxy's page): the header or the status names the error.
  }
  if (code.empty()) code = bare_code(find_header(answer.headers, "x-amzn-ErrorType").value_or(""));
  if (code.empty()) code = fmt::format("HTTP{}", answer.status);
  return errors::Error(FirehoseServiceError(answer.status, std::move(code), std::move(message)));
}

bool retryable(const errors::Error& e) {
  if (e.find<TransportError>() != nullptr) return true;
  if (const auto* s = e.find<FirehoseServiceError>()) {
    return is_retryable_answer(s->status(), s->code());
  }
  return false;
}

std::string request_body(const std::string& stream, const std::vector<std::string>& records) {
  json::Array items;
  items.reserve(records.size());
  for (const std::string& r : records) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    items.emplace_back(json::Object{{"Data", value::base64::encode_standard(bytes)}});
  }
  return json::to_string(
      json::Value(json::Object{{"DeliveryStreamName", stream}, {"Records", std::move(items)}}));
}

FirehosePutRecordBatchOutput read_output(const std::string& body) {
  const json::Value v = json::parse(body);
  if (!v.is_object()) throw errors::Error("unexpected Firehose answer: not a JSON object");
  const json::Object& o = v.as_object();
  FirehosePutRecordBatchOutput out;
  const json::Value* failed = o.find("FailedPutCount");
  if (failed == nullptr || !failed->is_number() || !failed->as_number().as_i64()) {
    throw errors::Error("unexpected Firehose answer: no FailedPutCount");
  }
  out.failed_put_count = *failed->as_number().as_i64();
  const json::Value* responses = o.find("RequestResponses");
  if (responses == nullptr || !responses->is_array()) {
    throw errors::Error("unexpected Firehose answer: no RequestResponses");
  }
  for (const json::Value& entry : responses->as_array()) {
    if (!entry.is_object()) throw errors::Error("unexpected Firehose answer: a response entry");
    const json::Object& e = entry.as_object();
    out.request_responses.push_back(FirehosePutRecordBatchEntry{
        text_member(e, "RecordId"), text_member(e, "ErrorCode"), text_member(e, "ErrorMessage")});
  }
  return out;
}

class HttpFirehoseClient final : public FirehoseClient {
 public:
  explicit HttpFirehoseClient(FirehoseClientConfig config)
      : config_(std::move(config)), retry_(config_.retry) {
    if (!config_.credentials) throw errors::Error("a Firehose client needs a credentials provider");
    if (!config_.transport) config_.transport = HttpTransport::shared();
    endpoint_ = config_.endpoint_url
                    ? parse_endpoint(*config_.endpoint_url, "Firehose")
                    : Endpoint{"https", fmt::format("firehose.{}.amazonaws.com", config_.region),
                               "", ""};
  }

  runtime::Future<FirehosePutRecordBatchOutput> put_record_batch(
      std::string delivery_stream_name, std::vector<std::string> records) override {
    const std::string body = request_body(delivery_stream_name, records);
    const std::string payload_hash = sigv4::sha256_hex(body);
    const std::string path = endpoint_.path.empty() ? "/" : endpoint_.path + "/";
    const std::string url = endpoint_.scheme + "://" + endpoint_.authority() + path;
    std::function<runtime::Future<FirehosePutRecordBatchOutput>()> attempt =
        [this, &body, &payload_hash, &path, &url]() -> runtime::Future<FirehosePutRecordBatchOutput> {
      Credentials credentials = co_await config_.credentials->provide_credentials();
      sigv4::SigningInput in;
      in.method = "POST";
      in.host = endpoint_.authority();
      in.path = path;
      in.headers = {{"content-type", std::string(kContentType)},
                    {"x-amz-target", std::string(kTarget)}};
      in.payload_hash = payload_hash;
      in.region = config_.region;
      in.service = "firehose";
      in.time = std::chrono::system_clock::now();
      sigv4::SignedHeaders signed_headers = sigv4::sign_headers(in, credentials);

      TransportRequest tr;
      tr.method = "POST";
      tr.url = url;
      tr.headers = {{"Content-Type", std::string(kContentType)},
                    {"X-Amz-Target", std::string(kTarget)}};
      for (auto& h : signed_headers.add) tr.headers.push_back(std::move(h));
      tr.body = storage::Bytes(body);
      tr.timeout = config_.timeout;
      tr.connect_timeout = config_.connect_timeout;
      TransportResponse answer = co_await config_.transport->send(std::move(tr));
      if (answer.status >= 300) throw service_error(answer);
      co_return read_output(answer.body);
    };
    co_return co_await retry_.run<FirehosePutRecordBatchOutput>(
        std::move(attempt), &retryable, config_.retry.max_attempts);
  }

 private:
  FirehoseClientConfig config_;
  RetryPolicy retry_;
  Endpoint endpoint_;
};

}  // namespace

std::shared_ptr<FirehoseClient> make_firehose_client(FirehoseClientConfig config) {
  return std::make_shared<HttpFirehoseClient>(std::move(config));
}

}  // namespace quorva::aws_utils
