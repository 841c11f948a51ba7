#pragma once
// The destination of error reports: a DSN of the form
//   {scheme}://{public_key}[:{secret_key}]@{host}[:{port}][/{path}]/{project_id}
// with scheme http or https. Events go to the project's envelope endpoint
//   {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
// authenticated by the X-Sentry-Auth header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::sentry {

class Dsn {
 public:
  // Parses a DSN text. Throws `errors::Error` with "Invalid DSN: ..." when the text is not one.
  static Dsn parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& public_key() const { return public_key_; }
  const std::optional<std::string>& secret_key() const { return secret_key_; }
  const std::string& host() const { return host_; }
  std::optional<uint16_t> port() const { return port_; }
  // The path before the project id, without a trailing "/" ("" when none).
  const std::string& path() const { return path_; }
  const std::string& project_id() const { return project_id_; }

  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header for a client named `client` ("name/version").
  std::string auth_header(std::string_view client) const;
  // The DSN written back as text, without the secret key (it goes into envelope headers).
  std::string to_string() const;

 private:
  std::string scheme_;
  std::string public_key_;
  std::optional<std::string> secret_key_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_;
  std::string project_id_;
};

}  // namespace quorva::sentry
