#include "aws_utils/testing/firehose_receiver.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <random>

#include "aws_utils/testing/test_store.h"

namespace quorva::aws_utils::testing {

FirehoseReceiver FirehoseReceiver::from_env() {
  return FirehoseReceiver{read_url_file("QUORVA_TEST_FIREHOSE_URL_FILE", "firehose_receiver")};
}

FirehoseClientConfig FirehoseReceiver::client_config() const {
  FirehoseClientConfig c;
  c.region = std::string(kRegion);
  c.endpoint_url = url;
  c.credentials = static_credentials(
      Credentials{std::string(kAccessKey), std::string(kSecretKey), std::nullopt, std::nullopt});
  c.retry.initial_backoff = std::chrono::milliseconds(10);
  c.retry.max_backoff = std::chrono::milliseconds(20);
  return c;
}

runtime::Future<void> FirehoseReceiver::create_stream(std::string name) const {
  // Named locals: g++ 12 mis-copies converted temporaries around a co_await.
  std::string method = "POST";
  std::string path = "/_admin/streams";
  std::string body = json::to_string(json::Value(json::Object{{"name", std::move(name)}}));
  co_await admin_call(url, std::move(method), std::move(path), std::move(body));
}

runtime::Future<void> FirehoseReceiver::add_faults(std::string rules_json) const {
  std::string method = "POST";
  std::string path = "/_admin/faults";
  co_await admin_call(url, std::move(method), std::move(path), std::move(rules_json));
}

runtime::Future<std::vector<std::string>> FirehoseReceiver::records(std::string stream) const {
  std::string method = "GET";
  std::string path = "/_admin/records?stream=" + stream;
  std::string body;
  json::Value v = co_await admin_call(url, std::move(method), std::move(path), std::move(body));
  std::vector<std::string> out;
  for (const json::Value& r : v.as_array()) out.push_back(r.as_string());
  co_return out;
}

runtime::Future<json::Value> FirehoseReceiver::requests(std::string stream) const {
  std::string method = "GET";
  std::string path = "/_admin/requests?stream=" + stream;
  std::string body;
  json::Value v = co_await admin_call(url, std::move(method), std::move(path), std::move(body));
  co_return v;
}

std::string unique_stream(std::string_view instance) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("customer-audit-logs-{}-{:08x}", instance, static_cast<uint32_t>(rng()));
}

}  // namespace quorva::aws_utils::testing
