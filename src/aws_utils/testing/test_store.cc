#include "aws_utils/testing/test_store.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "aws_utils/http_transport.h"

namespace quorva::aws_utils::testing {

std::string read_url_file(const char* variable, std::string_view fixture) {
  const char* file = std::getenv(variable);
  if (file == nullptr) {
    throw errors::Error(
        fmt::format("{} is not set: run this test under ctest (fixture {})", variable, fixture));
  }
  std::ifstream in(file);
  std::string url;
  if (!(in >> url)) throw errors::Error(fmt::format("cannot read the service's URL from {}", file));
  return url;
}

runtime::Future<json::Value> admin_call(std::string url, std::string method, std::string path,
                                        std::string body) {
  TransportRequest r;
  r.method = std::move(method);
  r.url = url + path;
  if (!body.empty()) r.body = storage::Bytes(std::move(body));
  TransportResponse answer = co_await HttpTransport::shared()->send(std::move(r));
  if (answer.status != 200) {
    throw errors::Error(
        fmt::format("admin call {} answered {}: {}", path, answer.status, answer.body));
  }
  co_return json::parse(answer.body);
}

TestStore TestStore::from_env() {
  TestStore s;
  s.url = read_url_file("QUORVA_TEST_S3_URL_FILE", "s3_store");
  s.metadata_url = read_url_file("QUORVA_TEST_S3_METADATA_URL_FILE", "s3_store");
  return s;
}

S3ClientConfig TestStore::client_config(bool path_style) const {
  S3ClientConfig c;
  c.region = std::string(kRegion);
  c.endpoint_url = path_style ? url : localhost_url();
  c.force_path_style = path_style;
  c.credentials = static_credentials(
      Credentials{std::string(kAccessKey), std::string(kSecretKey), std::nullopt, std::nullopt});
  c.retry.initial_backoff = std::chrono::milliseconds(10);
  c.retry.max_backoff = std::chrono::milliseconds(20);
  return c;
}

std::string TestStore::localhost_url() const {
  return "http://localhost:" + url.substr(url.rfind(':') + 1);
}

runtime::Future<json::Value> TestStore::admin(std::string method, std::string path,
                                              std::string body) const {
  return admin_call(url, std::move(method), std::move(path), std::move(body));
}

runtime::Future<void> TestStore::add_faults(std::string rules_json) const {
  // Named locals: g++ 12 mis-copies converted temporaries around a co_await.
  std::string method = "POST";
  std::string path = "/_admin/faults";
  co_await admin(std::move(method), std::move(path), std::move(rules_json));
}

runtime::Future<json::Value> TestStore::requests(std::string bucket) const {
  std::string method = "GET";
  std::string path = "/_admin/requests?bucket=" + bucket;
  std::string body;
  json::Value v = co_await admin(std::move(method), std::move(path), std::move(body));
  co_return v;
}

runtime::Future<json::Value> TestStore::uploads(std::string bucket) const {
  std::string method = "GET";
  std::string path = "/_admin/uploads?bucket=" + bucket;
  std::string body;
  json::Value v = co_await admin(std::move(method), std::move(path), std::move(body));
  co_return v;
}

runtime::Future<json::Value> TestStore::objects(std::string bucket) const {
  std::string method = "GET";
  std::string path = "/_admin/objects?bucket=" + bucket;
  std::string body;
  json::Value v = co_await admin(std::move(method), std::move(path), std::move(body));
  co_return v;
}

std::string unique_bucket(std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("quorva-{}-{:08x}", prefix, static_cast<uint32_t>(rng()));
}

}  // namespace quorva::aws_utils::testing
