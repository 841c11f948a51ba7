#pragma once
// What user-token validation needs of an HTTP client: one request to an identity provider, tagged
// with its purpose, answered with the whole response. The cached client of the `http_client`
// module implements it; transport failures are thrown as plain errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"

namespace quorva::authentication {

enum class HttpClientPurpose { ProviderMetadata, Jwks, UserInfo, WorkOSProvisioning };
// The variant name: "ProviderMetadata", "Jwks", "UserInfo", "WorkOSProvisioning".
std::string_view to_string(HttpClientPurpose purpose);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ProviderRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct ProviderResponse {
  uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

class ProviderHttpClient {
 public:
  virtual ~ProviderHttpClient() = default;
  virtual runtime::Future<ProviderResponse> request(ProviderRequest request,
                                                    HttpClientPurpose purpose) = 0;
};

// The canonical reason phrase of a status ("Not Found"); none for a status without one.
std::optional<std::string_view> canonical_reason(uint16_t status);

}  // namespace quorva::authentication
