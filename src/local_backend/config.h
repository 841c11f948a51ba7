#pragma once
// The server's command line: every option that configures a running deployment from the outside
// (apart from the knobs), held in one record, `LocalConfig`, and the small derivations that
// start-up asks of it. The subcommand `keygen admin-key` prints an admin key instead of serving.
//
// Parsing is CLI11's. Outcomes: a record; `--help` / `--version` (printed to standard output,
// exit status 0); a usage error (message and usage on standard error, exit status 2).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clusters/db_driver_tag.h"
#include "keybroker/broker.h"

namespace quorva::local_backend {

// `keygen admin-key --instance-name N --instance-secret S`.
struct AdminKeyArgs {
  std::string instance_name;
  std::string instance_secret;
};

struct KeygenCommand {
  std::variant<AdminKeyArgs> command;
};

struct Subcommand {
  std::variant<KeygenCommand> command;
};

// The default instance name when none is given.
inline constexpr std::string_view kDefaultInstanceName = "vivedozi";

struct LocalConfig {
  // SQLite: the file path; Postgres and MySQL: the server URL.
  std::string db_spec = "quorva_local_backend.sqlite3";
  clusters::DbDriverTag db = clusters::DbDriverTag::sqlite();
  // Dotted IPv4 text, checked at parse time.
  std::string interface = "0.0.0.0";
  uint16_t port = 3210;
  uint16_t site_proxy_port = 3211;
  // Kept as given; checked by `quorva_origin_url` / `quorva_site_url`.
  std::optional<std::string> quorva_origin;
  std::optional<std::string> quorva_site;
  // An absolute URL, checked at parse time.
  std::optional<std::string> quorva_http_proxy;
  std::optional<std::string> instance_name;
  // Hexadecimal text; from `--instance-secret` or, failing that, the INSTANCE_SECRET environment
  // variable (a command line is readable by every local user).
  std::optional<std::string> instance_secret;
  std::optional<std::string> sentry_identifier;
  std::string local_storage = "quorva_local_storage";
  bool s3_storage = false;
  bool do_not_require_ssl = false;
  bool disable_beacon = false;
  std::string beacon_tag = "self-host";
  // JSON text, read (and possibly ignored) by the beacon.
  std::optional<std::string> beacon_fields;
  bool redact_logs_to_client = false;
  std::optional<std::string> local_log_sink;
  std::optional<Subcommand> subcommand;

  // The outcome of parsing when it does not give a record: what to print where and the exit
  // status.
  struct Exit {
    int status = 0;
    std::string out;
    std::string err;
  };

  // Reads an environment variable; none when unset.
  using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
  // The process environment.
  static EnvLookup process_env();

  // Parses `args` (args[0] is the program name) with the environment `env`.
  static std::variant<LocalConfig, Exit> parse_from(const std::vector<std::string>& args,
                                                    const EnvLookup& env);
  // Parses the process arguments and environment; help, version and usage errors print and end
  // the process here.
  static LocalConfig parse(int argc, char** argv);

  // `instance_name`, or "vivedozi".
  std::string name() const;
  // The key broker of the instance. Errors: "--instance-secret is required. Generate one with
  // `openssl rand -hex 32`"; the secret's own ("Couldn't hexdecode key", "Hex-decoded key was {}
  // bytes, not 32").
  keybroker::KeyBroker key_broker() const;
  // `quorva_origin`, else "http://127.0.0.1:{port}"; empty text or an "http://" / "https://"
  // prefix (case-sensitive) passes unchanged, anything else fails with "Origin url should start
  // with https:// or http:// but got '{}'".
  std::string quorva_origin_url() const;
  // The same for `quorva_site` and `site_proxy_port` ("Site url should start with ...").
  std::string quorva_site_url() const;
  // "http://127.0.0.1:{port}/http": where the site proxy forwards to.
  std::string site_forward_prefix() const;
  // None for S3 storage; the local storage directory otherwise.
  std::optional<std::string> storage_tag_initializer() const;
};

// Reads a boolean word, case-insensitively: y, yes, t, true, on, 1 / n, no, f, false, off, 0;
// none for any other text.
std::optional<bool> parse_bool_word(std::string_view text);

}  // namespace quorva::local_backend
