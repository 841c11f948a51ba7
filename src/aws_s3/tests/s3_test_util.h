#pragma once
// The S3 tests' view of the store they run against: its URL (from the file the fixture names,
// `QUORVA_TEST_S3_URL_FILE`, or `QUORVA_TEST_S3RVER_URL_FILE` for the interop peer), the admin
// calls of our test store (faults, the request log), an HTTP GET or PUT of a URL, and a fresh,
// empty S3 store per test (a key prefix of its own in the test bucket, emptied again at the end).
#include <gtest/gtest.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "aws_s3/storage.h"
#include "aws_utils/http_transport.h"
#include "base/json/json.h"
#include "runtime/prod.h"
#include "storage/tests/storage_case_table.h"

namespace quorva::aws_s3::testing {

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

// Whether the store is our own test store (with admin calls), not an interop peer.
inline bool has_admin() { return env_or("QUORVA_S3_PEER", "").empty(); }

// The store's base URL, without a trailing "/".
inline const std::string& store_url() {
  static const std::string url = [] {
    const std::string file =
        env_or(has_admin() ? "QUORVA_TEST_S3_URL_FILE" : "QUORVA_TEST_S3RVER_URL_FILE", "");
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    if (text.empty()) throw errors::Error("no S3 store: '" + file + "' is missing");
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  }();
  return url;
}

// Points the process's S3 settings at the store before any of them is read.
class S3StoreEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("S3_ENDPOINT_URL", store_url().c_str(), 1); }
};

inline const std::string& test_bucket() {
  static const std::string b = env_or("S3_STORAGE_FILES_BUCKET", "quorva-files");
  return b;
}

struct HttpResult {
  uint16_t status = 0;
  std::string body;
};

inline runtime::Future<HttpResult> http_call(std::string method, std::string url,
                                             std::optional<std::string> body) {
  aws_utils::TransportRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (body.has_value()) request.body = storage::Bytes(std::move(*body));
  request.timeout = std::chrono::seconds(30);
  std::shared_ptr<aws_utils::HttpTransport> transport = aws_utils::HttpTransport::shared();
  aws_utils::TransportResponse response = co_await transport->send(std::move(request));
  co_return HttpResult{response.status, std::move(response.body)};
}

// One admin call of the test store; its JSON answer.
inline json::Value admin(runtime::ProdRuntime& rt, std::string method, std::string path,
                         std::optional<std::string> body = std::nullopt) {
  HttpResult r = rt.block_on(
      "test", http_call(std::move(method), store_url() + "/_admin/" + path, std::move(body)));
  if (r.status != 200) throw errors::Error("admin call " + path + " answered " + r.body);
  return json::parse(r.body);
}

// A logged request of the test store.
struct LoggedRequest {
  std::string op;
  std::string path;
  std::string query;
  json::Value headers;
  int64_t status = 0;

  std::optional<std::string> header(std::string_view name) const {
    const json::Value* v = headers.find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
};

// The logged requests of operation `op` whose path or query holds `part`.
inline std::vector<LoggedRequest> requests(runtime::ProdRuntime& rt, std::string_view op,
                                           std::string_view part) {
  std::vector<LoggedRequest> out;
  json::Value log = admin(rt, "GET", "requests");
  for (const json::Value& e : log.as_array()) {
    const json::Value* o = e.find("op");
    if (o == nullptr || !o->is_string() || o->as_string() != op) continue;
    const std::string& path = e.find("path")->as_string();
    const std::string& query = e.find("query")->as_string();
    if (path.find(part) == std::string::npos && query.find(part) == std::string::npos) continue;
    LoggedRequest r;
    r.op = o->as_string();
    r.path = path;
    r.query = query;
    r.headers = *e.find("headers");
    const json::Value* status = e.find("status");
    if (status != nullptr && status->is_number())
      r.status = status->as_number().as_i64().value_or(0);
    out.push_back(std::move(r));
  }
  return out;
}

// The open multipart uploads whose key begins with `prefix`.
inline size_t open_uploads(runtime::ProdRuntime& rt, std::string_view prefix) {
  const json::Value uploads = admin(rt, "GET", "uploads");
  size_t n = 0;
  for (const json::Value& u : uploads.as_array()) {
    const json::Value* k = u.find("key");
    if (k != nullptr && k->is_string() && k->as_string().starts_with(prefix)) ++n;
  }
  return n;
}

// Adds one fault rule (see tests/s3_store/server.mjs).
inline void add_fault(runtime::ProdRuntime& rt, const std::string& rule_json) {
  (void)admin(rt, "POST", "faults", "[" + rule_json + "]");
}

// Waits until `ready` holds, for up to 5 seconds.
template <typename F>
bool eventually(runtime::ProdRuntime& rt, F ready) {
  for (int i = 0; i < 100; ++i) {
    if (ready()) return true;
    rt.block_on("test", rt.wait(std::chrono::milliseconds(50)));
  }
  return ready();
}

inline std::string fresh_prefix(runtime::Runtime& rt) {
  return "t-" + runtime::format_uuid(rt.new_uuid_v4()) + "/";
}

// Deletes every object of the store.
inline runtime::Future<void> empty_store(std::shared_ptr<S3Storage> store) {
  std::vector<storage::ObjectListing> all = co_await store->list_objects("");
  for (const storage::ObjectListing& l : all) co_await store->delete_object(l.key);
}

// A fresh S3 store over the shared client, under a key prefix of its own.
inline std::shared_ptr<S3Storage> open_store(const std::shared_ptr<runtime::ProdRuntime>& rt) {
  std::string bucket = test_bucket();
  std::string prefix = fresh_prefix(*rt);
  return rt->block_on("test", S3Storage::new_with_prefix(std::move(bucket), std::move(prefix), rt));
}

}  // namespace quorva::aws_s3::testing
