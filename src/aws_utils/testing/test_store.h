#pragma once
// The tests' handle on our loopback S3 store (tests/s3_store, started by scripts/test-s3 as the
// ctest fixture `s3_store`): its endpoint, client settings with its keys, and its admin calls.
// Tests share one store, so each works in buckets of its own (`unique_bucket`), and faults and
// request logs name the bucket.
#include <string>
#include <string_view>

#include "aws_utils/s3_client.h"
#include "base/json/json.h"
#include "common/runtime/runtime.h"

namespace quorva::aws_utils::testing {

inline constexpr std::string_view kAccessKey = "quorva-test-key";
inline constexpr std::string_view kSecretKey = "quorva-test-secret";
inline constexpr std::string_view kRegion = "us-east-1";

struct TestStore {
  // http://127.0.0.1:PORT
  std::string url;
  // The instance-metadata / container-credentials listener.
  std::string metadata_url;

  // From the files named by QUORVA_TEST_S3_URL_FILE and QUORVA_TEST_S3_METADATA_URL_FILE; throws
  // when the test runs without the fixture.
  static TestStore from_env();

  // A client of the store with its static keys; retries wait at most 20 ms.
  S3ClientConfig client_config(bool path_style = true) const;
  // The endpoint as virtual-host style needs it (http://localhost:PORT).
  std::string localhost_url() const;

  runtime::Future<json::Value> admin(std::string method, std::string path,
                                     std::string body = {}) const;
  // Fault rules (a JSON array, see tests/s3_store/server.mjs).
  runtime::Future<void> add_faults(std::string rules_json) const;
  // The request log of one bucket.
  runtime::Future<json::Value> requests(std::string bucket) const;
  runtime::Future<json::Value> uploads(std::string bucket) const;
  runtime::Future<json::Value> objects(std::string bucket) const;
};

// The URL a fixture wrote into the file that the environment variable `variable` names; throws,
// naming `fixture`, when the test runs without it.
std::string read_url_file(const char* variable, std::string_view fixture);

// One admin call of a loopback test service (no signature): the JSON it answers with status 200,
// else an error naming the status and the body.
runtime::Future<json::Value> admin_call(std::string url, std::string method, std::string path,
                                        std::string body = {});

// "quorva-<prefix>-<random>": a bucket no other test uses.
std::string unique_bucket(std::string_view prefix);

}  // namespace quorva::aws_utils::testing
