#pragma once
// The outbound HTTP client through which actions make their fetch requests. One instance serves
// the whole deployment: runs share it by reference. The HTTP client layer implements it.
//
// Header-only: an interface and its plain records.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"

namespace quorva::common::http {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct FetchResponse {
  uint16_t status = 200;
  HttpHeaders headers;
  std::string body;
};

class FetchClient {
 public:
  virtual ~FetchClient() = default;
  // The response, or the error the request failed with (refused address, connection, time-out).
  virtual runtime::Future<FetchResponse> fetch(FetchRequest request) = 0;
};

using FetchClientPtr = std::shared_ptr<FetchClient>;

}  // namespace quorva::common::http
