#pragma once
// The tests' handle on our loopback Firehose receiver (tests/firehose/receiver.mjs, started by
// scripts/test-firehose as the ctest fixture `firehose_receiver`): its endpoint, client settings
// with its keys, and its admin calls. Tests share one receiver, so each uses delivery streams of
// its own (`unique_stream`).
#include <string>
#include <string_view>
#include <vector>

#include "aws_utils/firehose_client.h"
#include "base/json/json.h"
#include "common/runtime/runtime.h"

namespace quorva::aws_utils::testing {

struct FirehoseReceiver {
  // http://127.0.0.1:PORT
  std::string url;

  // From the file named by QUORVA_TEST_FIREHOSE_URL_FILE; throws when the test runs without the
  // fixture.
  static FirehoseReceiver from_env();

  // A client of the receiver with its static keys; retries wait at most 20 ms.
  FirehoseClientConfig client_config() const;

  runtime::Future<void> create_stream(std::string name) const;
  // Fault rules (a JSON array, see tests/firehose/receiver.mjs).
  runtime::Future<void> add_faults(std::string rules_json) const;
  // The texts of the stream's records, in arrival order.
  runtime::Future<std::vector<std::string>> records(std::string stream) const;
  // The request log of one stream.
  runtime::Future<json::Value> requests(std::string stream) const;
};

// "customer-audit-logs-<instance>-<random>": a stream name of `instance` no other test uses.
std::string unique_stream(std::string_view instance);

}  // namespace quorva::aws_utils::testing
