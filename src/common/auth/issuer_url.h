#pragma once
// The URL of a token issuer (an OpenID Connect domain or a custom JWT issuer), as the developer
// wrote it in the auth configuration: the accepted text together with its parsed form. It is
// shown, stored and compared as that text.
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace quorva::common::auth {

class IssuerUrl {
 public:
  IssuerUrl(std::string text, url::Url parsed) : text_(std::move(text)), url_(std::move(parsed)) {}

  const std::string& as_str() const { return text_; }
  const url::Url& url() const { return url_; }

  friend bool operator==(const IssuerUrl& a, const IssuerUrl& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  url::Url url_;
};

// Reads an issuer URL written in the auth configuration. A text without a scheme gets "https://"
// in front and must then look like a domain ("localhost", or a name whose last label is a
// registered top-level domain). Only https is accepted, and http for loopback hosts (localhost,
// 127.0.0.0/8, [::1]): keys fetched over cleartext from anywhere else would let a network
// attacker forge tokens.
//
// Failures are BadRequest "InvalidProviderDomainUrl", each beginning
// `Invalid provider domain URL "{text}": ` followed by the reason.
IssuerUrl deserialize_issuer_url(std::string_view text);

// Whether the text begins with a scheme and "://" (the pattern "^\w+://").
bool has_protocol(std::string_view text);

}  // namespace quorva::common::auth
