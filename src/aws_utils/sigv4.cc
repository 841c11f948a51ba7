#include "aws_utils/sigv4.h"

namespace quorva::aws_utils::sigv4 {

namespace {
[[noreturn]] void not_built(const char* what) {
  throw errors::Error(std::string(what) + " is not built yet");
}
}  // namespace

std::string sha256_hex(std::string_view) { not_built("sigv4::sha256_hex"); }
std::string uri_encode(std::string_view, bool) { not_built("sigv4::uri_encode"); }
std::string amz_date(runtime::SystemTime) { not_built("sigv4::amz_date"); }
SignedHeaders sign_headers(const SigningInput&, const Credentials&) {
  not_built("sigv4::sign_headers");
}
std::string presign_query(const SigningInput&, const Credentials&, std::chrono::seconds) {
  not_built("sigv4::presign_query");
}

}  // namespace quorva::aws_utils::sigv4
