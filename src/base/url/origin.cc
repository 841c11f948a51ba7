#include "base/url/origin.h"

#include <unicode/uidna.h>

namespace quorva::url {

namespace {

bool has_tuple_origin(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// The host with its Punycode labels decoded; as it is when ICU finds it malformed.
std::string unicode_host(std::string_view host) {
  if (host.find("xn--") == std::string_view::npos) return std::string(host);
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
  if (idna == nullptr) return std::string(host);
  std::string out(host.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToUnicodeUTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || n < 0) return std::string(host);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string unicode_origin(const Url& url) {
  if (url.scheme() == "blob") {
    auto inner = Url::parse(url.path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return unicode_origin(*inner);
    }
    return "null";
  }
  if (!has_tuple_origin(url.scheme())) return "null";
  std::string out(url.scheme());
  out += "://";
  out += unicode_host(url.host());
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out;
}

}  // namespace quorva::url
