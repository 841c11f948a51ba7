#include "aws_utils/http_transport.h"

namespace quorva::aws_utils {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return std::nullopt;
}

struct HttpTransport::Engine {};

HttpTransport::HttpTransport(runtime::asio::any_io_executor) {
  throw errors::Error("HttpTransport is not built yet");
}
HttpTransport::~HttpTransport() = default;
std::shared_ptr<HttpTransport> HttpTransport::shared() {
  throw errors::Error("HttpTransport::shared is not built yet");
}
runtime::Future<TransportResponse> HttpTransport::send(TransportRequest) {
  throw errors::Error("HttpTransport::send is not built yet");
  co_return TransportResponse{};
}

}  // namespace quorva::aws_utils
