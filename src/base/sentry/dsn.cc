#include "base/sentry/dsn.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/error/error.h"

namespace quorva::sentry {
namespace {

[[noreturn]] void invalid(std::string_view why) {
  throw errors::Error(fmt::format("Invalid DSN: {}", why));
}

}  // namespace

Dsn Dsn::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) invalid("not an absolute URL");
  const boost::urls::url_view& url = *parsed;
  Dsn dsn;
  dsn.scheme_ = std::string(url.scheme());
  if (dsn.scheme_ != "http" && dsn.scheme_ != "https") invalid("the scheme must be http or https");
  if (!url.has_authority() || url.host_type() == boost::urls::host_type::none) invalid("no host");
  if (!url.has_userinfo() || url.encoded_user().empty()) invalid("no public key");
  dsn.public_key_ = url.user();
  if (url.has_password()) dsn.secret_key_ = url.password();
  dsn.host_ = std::string(url.encoded_host_and_port());
  if (url.has_port()) {
    dsn.host_ = std::string(url.encoded_host_address());
    if (url.host_type() == boost::urls::host_type::ipv6) dsn.host_ = "[" + dsn.host_ + "]";
    if (url.port().empty() || url.port_number() == 0) invalid("bad port");
    dsn.port_ = url.port_number();
  } else if (url.host_type() == boost::urls::host_type::ipv6) {
    dsn.host_ = "[" + std::string(url.encoded_host_address()) + "]";
  } else {
    dsn.host_ = std::string(url.encoded_host_address());
  }
  if (dsn.host_.empty()) invalid("no host");
  if (url.has_query() || url.has_fragment()) invalid("unexpected query or fragment");
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) invalid("no project id");
  dsn.project_id_ = path.substr(slash + 1);
  dsn.path_ = path.substr(0, slash);
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_;
  out += "/api/";
  out += project_id_;
  out += "/envelope/";
  return out;
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string out =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key_);
  if (secret_key_) out += fmt::format(", sentry_secret={}", *secret_key_);
  return out;
}

std::string Dsn::to_string() const {
  std::string out = scheme_ + "://" + public_key_ + "@" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_ + "/" + project_id_;
  return out;
}

}  // namespace quorva::sentry
