#include "local_backend/config.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/error/error.h"
#include "base/url/url.h"
#include "keybroker/secret.h"
#include "metrics/reporting.h"

namespace quorva::local_backend {

namespace {

constexpr std::string_view kExampleOrigin = "https://quorva.example.com";

constexpr std::string_view kInstanceSecretVar = "INSTANCE_SECRET";
constexpr std::string_view kDisableBeaconVar = "DISABLE_BEACON";
constexpr std::string_view kLocalLogSinkVar = "LOCAL_LOG_SINK";

std::string origin_help() {
  return fmt::format(
      "Origin of the Quorva server, as accessible from the client. e.g. if the client is running "
      "on localhost, you can use the default of http://127.0.0.1:${{port}}. Otherwise, if the "
      "client is accessing the backend from the public internet, this would be the public URL of "
      "the backend, like {} . Note the port in this url (usually 443, the https default) need not "
      "match the bind port `--port`",
      kExampleOrigin);
}

std::string site_help() {
  return fmt::format(
      "Origin of the Quorva HTTP Actions, as accessible from the client. e.g. if the client is "
      "running on localhost, you can use the default of http://127.0.0.1:${{site_proxy_port}}. "
      "Otherwise, if the client is accessing the backend from the public internet, this would be "
      "the public URL of the backend, like https://quorva-site.example.com . Note the port in "
      "this url (usually 443, the https default) need not match the bind port "
      "`--site-proxy-port`. If you don't have a separate URL for HTTP Actions, you can use value "
      "from `--quorva-origin` with a \"/http\" suffix, like {}/http ",
      kExampleOrigin);
}

CLI::Validator ipv4_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(text, ec);
        if (ec) return fmt::format("invalid IPv4 address syntax: {}", text);
        return {};
      },
      "IPV4");
}

// 0 to 65535, decimal digits only.
std::optional<uint16_t> parse_port(std::string_view text) {
  uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

CLI::Validator port_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (!parse_port(text)) return fmt::format("{} is not in 0-65535", text);
        return {};
      },
      "0..65535");
}

CLI::Validator absolute_url_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (!url::Url::parse(text)) return fmt::format("invalid absolute URL: {}", text);
        return {};
      },
      "URL");
}

// The matches of one parse, bound to the options.
struct Matches {
  std::string db_spec = "quorva_local_backend.sqlite3";
  std::string db = "sqlite";
  std::string interface = "0.0.0.0";
  std::string port = "3210";
  std::string site_proxy_port = "3211";
  std::string quorva_origin, quorva_site, quorva_http_proxy, instance_name, instance_secret;
  std::string sentry_identifier, beacon_fields, local_log_sink;
  std::string local_storage = "quorva_local_storage";
  std::string beacon_tag = "self-host";
  bool s3_storage = false, do_not_require_ssl = false, disable_beacon = false;
  bool redact_logs_to_client = false;
  std::string admin_instance_name, admin_instance_secret;
};

struct Command {
  std::unique_ptr<CLI::App> app;
  Matches m;
  CLI::Option* origin = nullptr;
  CLI::Option* site = nullptr;
  CLI::Option* instance_name = nullptr;
  CLI::Option* instance_secret = nullptr;
  CLI::Option* sentry_identifier = nullptr;
  CLI::Option* beacon_fields = nullptr;
  CLI::Option* local_log_sink = nullptr;
  CLI::Option* http_proxy = nullptr;
  CLI::Option* disable_beacon = nullptr;
  CLI::App* keygen = nullptr;
  CLI::App* admin_key = nullptr;
  CLI::Option* admin_secret = nullptr;
  // DISABLE_BEACON as read when the command was built.
  std::optional<std::string> disable_beacon_env;
};

// Builds the command definition. DISABLE_BEACON is read here, once.
std::unique_ptr<Command> build_command(const LocalConfig::EnvLookup& env) {
  auto c = std::make_unique<Command>();
  c->disable_beacon_env = env(kDisableBeaconVar);
  c->app = std::make_unique<CLI::App>("", "local_backend");
  CLI::App& app = *c->app;
  Matches& m = c->m;
  app.set_version_flag("-V,--version", "local_backend " + metrics::SERVER_VERSION_STR());
  app.failure_message(CLI::FailureMessage::help);
  constexpr std::string_view kGroup = "LocalConfig";
  const std::string group(kGroup);

  app.add_option("db_spec", m.db_spec,
                 "File path for SQLite, the file path; for postgres, a server URL")
      ->type_name("DB_SPEC")
      ->capture_default_str()
      ->group(group);
  std::vector<std::string> drivers(clusters::DbDriverTag::kSpellings.begin(),
                                   clusters::DbDriverTag::kSpellings.end());
  app.add_option("-d,--db", m.db, "Database driver type")
      ->type_name("DB")
      ->check(CLI::IsMember(drivers))
      ->capture_default_str()
      ->group(group);
  app.add_option("-i,--interface", m.interface, "Host interface to bind to")
      ->type_name("INTERFACE")
      ->check(ipv4_validator())
      ->capture_default_str()
      ->group(group);
  app.add_option("-p,--port", m.port, "Host port daemon should bind to")
      ->type_name("PORT")
      ->check(port_validator())
      ->capture_default_str()
      ->group(group);
  app.add_option("--site-proxy-port", m.site_proxy_port,
                 "Host port to bind for Quorva HTTP Actions")
      ->type_name("SITE_PROXY_PORT")
      ->check(port_validator())
      ->capture_default_str()
      ->group(group);
  c->origin = app.add_option("--quorva-origin", m.quorva_origin, origin_help())
                  ->type_name("QUORVA_ORIGIN")
                  ->group(group);
  c->site = app.add_option("--quorva-site", m.quorva_site, site_help())
                ->type_name("QUORVA_SITE")
                ->group(group);
  c->origin->needs(c->site);
  c->site->needs(c->origin);
  c->http_proxy = app.add_option("--quorva-http-proxy", m.quorva_http_proxy,
                                 "Optional proxy for Actions fetches\n\ni.e. if doing `await "
                                 "fetch(request)` within an action, you can send the request "
                                 "through this proxy to screen it for SSRF attacks.")
                      ->type_name("QUORVA_HTTP_PROXY")
                      ->check(absolute_url_validator())
                      ->group(group);
  // The name/secret pairing is checked after parsing: the secret may also come from the
  // environment.
  c->instance_name =
      app.add_option("--instance-name", m.instance_name, "Instance name for this backend")
          ->type_name("INSTANCE_NAME")
          ->group(group);
  c->instance_secret = app.add_option("--instance-secret", m.instance_secret,
                                      "Instance secret for this backend [env: INSTANCE_SECRET=]")
                           ->type_name("INSTANCE_SECRET")
                           ->group(group);
  c->sentry_identifier =
      app.add_option("--sentry-identifier", m.sentry_identifier,
                     "Identifier (like a user ID) to attach to any sentry events generated by "
                     "this backend. Sentry is disabled by default")
          ->type_name("SENTRY_IDENTIFIER")
          ->group("");
  CLI::Option_group* storage = app.add_option_group("storage");
  storage->add_option("--local-storage", m.local_storage, "Which directory should file storage use")
      ->type_name("LOCAL_STORAGE")
      ->capture_default_str();
  storage->add_flag("--s3-storage", m.s3_storage, "Use S3 storage instead of local storage");
  storage->require_option(0, 1);
  app.add_flag("--do-not-require-ssl", m.do_not_require_ssl,
               "If set, the persistence won't require SSL when talking to the database. It would "
               "still prefer SSL if available. This should only be set in tests")
      ->group(group);
  c->disable_beacon =
      app.add_flag("--disable-beacon", m.disable_beacon,
                   "self-hosted Quorva will periodically communicate with a remote beacon server. "
                   "This is to help Quorva understand and improve the product. If set, the "
                   "self-host beacon will not be sent [env: DISABLE_BEACON=]")
          ->group(group);
  app.add_option("--beacon-tag", m.beacon_tag, "A tag to identify the self-hosted instance")
      ->type_name("BEACON_TAG")
      ->group("");
  c->beacon_fields =
      app.add_option("--beacon-fields", m.beacon_fields, "Extra fields to send to the beacon")
          ->type_name("BEACON_FIELDS")
          ->group("");
  app.add_flag("--redact-logs-to-client", m.redact_logs_to_client,
               "If set, logs will be redacted from clients. Set this on production deployments, "
               "to prevent information like stacktraces of serverside code from being leaked to "
               "clients.\n\nOn development deployments, it can be helpful to have this "
               "information reach the client for debugging purposes.")
      ->group(group);
  c->local_log_sink =
      app.add_option("--local-log-sink", m.local_log_sink,
                     "Path of local file for logs to be routed to. For local testing of log "
                     "integrations (eg axiom/datadog) [env: LOCAL_LOG_SINK=]")
          ->type_name("LOCAL_LOG_SINK")
          ->group(group);

  c->keygen = app.add_subcommand("keygen", "Generate keys without starting the server");
  c->keygen->require_subcommand(1);
  c->admin_key =
      c->keygen->add_subcommand("admin-key", "Print an admin key for the given instance to stdout");
  c->admin_key
      ->add_option("--instance-name", m.admin_instance_name, "Instance name for this backend")
      ->type_name("INSTANCE_NAME")
      ->required();
  c->admin_secret = c->admin_key
                        ->add_option("--instance-secret", m.admin_instance_secret,
                                     "Instance secret for this backend [env: INSTANCE_SECRET=]")
                        ->type_name("INSTANCE_SECRET");
  return c;
}

std::optional<std::string> given(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

LocalConfig::Exit usage_error(const Command& c, const std::string& message) {
  // As CLI11 reports its own usage errors (message, then the help), exit status 2.
  std::ostringstream err;
  err << message << "\n" << c.app->help();
  return LocalConfig::Exit{2, "", err.str()};
}

}  // namespace

std::optional<bool> parse_bool_word(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view yes : {"y", "yes", "t", "true", "on", "1"}) {
    if (lower == yes) return true;
  }
  for (std::string_view no : {"n", "no", "f", "false", "off", "0"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

LocalConfig::EnvLookup LocalConfig::process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::variant<LocalConfig, LocalConfig::Exit> LocalConfig::parse_from(
    const std::vector<std::string>& args, const EnvLookup& env) {
  std::unique_ptr<Command> c = build_command(env);
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  // CLI11 takes the arguments in reverse order.
  std::reverse(rest.begin(), rest.end());
  try {
    c->app->parse(rest);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = c->app->exit(e, out, err);
    const bool success = code == static_cast<int>(CLI::ExitCodes::Success);
    return Exit{success ? 0 : 2, out.str(), err.str()};
  }
  const Matches& m = c->m;
  const std::optional<std::string> env_secret = env(kInstanceSecretVar);

  LocalConfig config;
  if (c->keygen->parsed()) {
    if (!c->admin_key->parsed()) {
      // CLI11 enforces the nested subcommand; this is what is left should that change.
      return usage_error(*c, "A subcommand is required but one was not provided.");
    }
    AdminKeyArgs admin{m.admin_instance_name, m.admin_instance_secret};
    if (c->admin_secret->count() == 0) {
      if (!env_secret) {
        std::ostringstream err;
        err << "--instance-secret is required\n" << c->admin_key->help();
        return Exit{2, "", err.str()};
      }
      admin.instance_secret = *env_secret;
    }
    config.subcommand = Subcommand{KeygenCommand{std::move(admin)}};
  }

  config.db_spec = m.db_spec;
  config.db = *clusters::DbDriverTag::from_spelling(m.db);
  config.interface = m.interface;
  config.port = *parse_port(m.port);
  config.site_proxy_port = *parse_port(m.site_proxy_port);
  config.quorva_origin = given(c->origin, m.quorva_origin);
  config.quorva_site = given(c->site, m.quorva_site);
  config.quorva_http_proxy = given(c->http_proxy, m.quorva_http_proxy);
  config.instance_name = given(c->instance_name, m.instance_name);
  config.instance_secret = given(c->instance_secret, m.instance_secret);
  config.sentry_identifier = given(c->sentry_identifier, m.sentry_identifier);
  config.local_storage = m.local_storage;
  config.s3_storage = m.s3_storage;
  config.do_not_require_ssl = m.do_not_require_ssl;
  config.disable_beacon = m.disable_beacon;
  config.beacon_tag = m.beacon_tag;
  config.beacon_fields = given(c->beacon_fields, m.beacon_fields);
  config.redact_logs_to_client = m.redact_logs_to_client;
  config.local_log_sink = given(c->local_log_sink, m.local_log_sink);
  if (!config.local_log_sink) {
    // The command line wins; an empty variable names no file.
    std::optional<std::string> from_env = env(kLocalLogSinkVar);
    if (from_env && !from_env->empty()) config.local_log_sink = std::move(from_env);
  }

  if (c->disable_beacon->count() == 0 && c->disable_beacon_env) {
    std::optional<bool> word = parse_bool_word(*c->disable_beacon_env);
    if (!word) {
      return usage_error(*c, fmt::format("--disable-beacon: invalid value '{}' for DISABLE_BEACON "
                                         "(expected one of y, yes, t, true, on, 1, n, no, f, "
                                         "false, off, 0)",
                                         *c->disable_beacon_env));
    }
    config.disable_beacon = *word;
  }

  // The subcommand path ignores the server options, so their pairing is not checked there.
  if (!config.subcommand) {
    if (config.instance_secret && !config.instance_name) {
      return usage_error(*c, "--instance-secret requires --instance-name");
    }
    if (!config.instance_secret) config.instance_secret = env_secret;
    if (config.instance_name && !config.instance_secret) {
      return usage_error(*c, "--instance-name requires --instance-secret");
    }
  }
  return config;
}

LocalConfig LocalConfig::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_from(args, process_env());
  if (auto* exit = std::get_if<Exit>(&outcome)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    std::exit(exit->status);
  }
  return std::get<LocalConfig>(std::move(outcome));
}

std::string LocalConfig::name() const {
  return instance_name ? *instance_name : std::string(kDefaultInstanceName);
}

keybroker::KeyBroker LocalConfig::key_broker() const {
  std::string instance = name();
  if (!instance_secret) {
    throw errors::Error("--instance-secret is required. Generate one with `openssl rand -hex 32`");
  }
  keybroker::Secret secret = keybroker::Secret::try_from(*instance_secret);
  return keybroker::KeyBroker(std::move(instance), secret);
}

namespace {
std::string checked_origin(std::string text, std::string_view what) {
  if (text.empty() || text.starts_with("https://") || text.starts_with("http://")) return text;
  throw errors::Error(
      fmt::format("{} url should start with https:// or http:// but got '{}'", what, text));
}
}  // namespace

std::string LocalConfig::quorva_origin_url() const {
  return checked_origin(quorva_origin ? *quorva_origin : fmt::format("http://127.0.0.1:{}", port),
                        "Origin");
}

std::string LocalConfig::quorva_site_url() const {
  return checked_origin(
      quorva_site ? *quorva_site : fmt::format("http://127.0.0.1:{}", site_proxy_port), "Site");
}

std::string LocalConfig::site_forward_prefix() const {
  return fmt::format("http://127.0.0.1:{}/http", port);
}

std::optional<std::string> LocalConfig::storage_tag_initializer() const {
  if (s3_storage) return std::nullopt;
  return local_storage;
}

}  // namespace quorva::local_backend
