// The command line and its derivations: defaults, usage errors (exit status 2), the environment
// (DISABLE_BEACON, INSTANCE_SECRET, LOCAL_LOG_SINK) and the origin checks.
#include "local_backend/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace quorva::local_backend {
namespace {
namespace config_test {

using Env = std::map<std::string, std::string>;

LocalConfig::EnvLookup env_of(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> argv_of(std::vector<std::string> args) {
  args.insert(args.begin(), "quorva-backend");
  return args;
}

std::variant<LocalConfig, LocalConfig::Exit> parse(std::vector<std::string> args, Env env = {}) {
  return LocalConfig::parse_from(argv_of(std::move(args)), env_of(std::move(env)));
}

LocalConfig parsed(std::vector<std::string> args, Env env = {}) {
  auto outcome = parse(args, std::move(env));
  if (auto* exit = std::get_if<LocalConfig::Exit>(&outcome)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return LocalConfig{};
  }
  return std::get<LocalConfig>(std::move(outcome));
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "no error";
}

constexpr const char* kSecret = "4361726e697461732c206c69746572616c6c79206d65616e696e6720226c6974";

TEST(LocalConfig, NoArgumentsGiveTheDefaults) {
  const LocalConfig c = parsed({});
  EXPECT_EQ(c.db_spec, "quorva_local_backend.sqlite3");
  EXPECT_EQ(c.db, clusters::DbDriverTag::sqlite());
  EXPECT_EQ(c.interface, "0.0.0.0");
  EXPECT_EQ(c.port, 3210);
  EXPECT_EQ(c.site_proxy_port, 3211);
  EXPECT_EQ(c.local_storage, "quorva_local_storage");
  EXPECT_EQ(c.beacon_tag, "self-host");
  EXPECT_FALSE(c.s3_storage || c.do_not_require_ssl || c.disable_beacon || c.redact_logs_to_client);
  EXPECT_FALSE(c.quorva_origin || c.quorva_site || c.quorva_http_proxy || c.instance_name ||
               c.instance_secret || c.sentry_identifier || c.beacon_fields || c.local_log_sink ||
               c.subcommand);
  EXPECT_EQ(c.name(), "vivedozi");
  EXPECT_EQ(error_of([&] { (void)c.key_broker(); }),
            "--instance-secret is required. Generate one with `openssl rand -hex 32`");
  EXPECT_EQ(c.quorva_origin_url(), "http://127.0.0.1:3210");
  EXPECT_EQ(c.quorva_site_url(), "http://127.0.0.1:3211");
  EXPECT_EQ(c.storage_tag_initializer(), std::optional<std::string>("quorva_local_storage"));
}

TEST(LocalConfig, EveryOptionReachesItsField) {
  const LocalConfig c = parsed({"data/app.sqlite3",
                                "-d",
                                "postgres-v5",
                                "-i",
                                "127.0.0.1",
                                "-p",
                                "0",
                                "--site-proxy-port",
                                "9000",
                                "--quorva-origin",
                                "https://a/",
                                "--quorva-site",
                                "https://b",
                                "--quorva-http-proxy",
                                "http://127.0.0.1:3128",
                                "--instance-name",
                                "app",
                                "--instance-secret",
                                kSecret,
                                "--sentry-identifier",
                                "op",
                                "--s3-storage",
                                "--do-not-require-ssl",
                                "--beacon-tag",
                                "t",
                                "--beacon-fields",
                                "{\"fields\":1}",
                                "--redact-logs-to-client",
                                "--local-log-sink",
                                "/tmp/sink"});
  EXPECT_EQ(c.db_spec, "data/app.sqlite3");
  EXPECT_EQ(c.db, clusters::DbDriverTag::postgres());
  EXPECT_EQ(c.interface, "127.0.0.1");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.site_proxy_port, 9000);
  EXPECT_EQ(c.quorva_origin_url(), "https://a/");  // kept as given, trailing slash included
  EXPECT_EQ(c.quorva_site_url(), "https://b");
  EXPECT_EQ(c.quorva_http_proxy, std::optional<std::string>("http://127.0.0.1:3128"));
  EXPECT_EQ(c.name(), "app");
  EXPECT_EQ(c.key_broker().instance_name(), "app");
  EXPECT_EQ(c.sentry_identifier, std::optional<std::string>("op"));
  EXPECT_TRUE(c.s3_storage && c.do_not_require_ssl && c.redact_logs_to_client);
  EXPECT_EQ(c.storage_tag_initializer(), std::nullopt);
  EXPECT_EQ(c.beacon_tag, "t");
  EXPECT_EQ(c.beacon_fields, std::optional<std::string>("{\"fields\":1}"));
  EXPECT_EQ(c.local_log_sink, std::optional<std::string>("/tmp/sink"));
  EXPECT_EQ(c.site_forward_prefix(), "http://127.0.0.1:0/http");
  EXPECT_EQ(parsed({"--port", "4000"}).site_forward_prefix(), "http://127.0.0.1:4000/http");
  EXPECT_EQ(parsed({"--site-proxy-port", "9000"}).quorva_site_url(), "http://127.0.0.1:9000");
}

TEST(LocalConfig, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"-p", "-1"},
      {"--port", "x"},
      {"--site-proxy-port", "70000"},
      {"--interface", "::1"},
      {"-i", "localhost"},
      {"--db", "sqlite3"},
      {"--db", "SQLITE"},
      {"--quorva-http-proxy", "not a url"},
      {"--quorva-origin", "https://a"},
      {"--quorva-site", "https://b"},
      {"--instance-name", "app"},
      {"--instance-secret", kSecret},
      {"--local-storage", "d", "--s3-storage"},
      {"--no-such-option"},
      {"keygen"},
      {"keygen", "admin-key", "--instance-name", "n"},
      {"keygen", "admin-key", "--instance-secret", kSecret},
      {"keygen", "other"},
      // Server options go before the subcommand, not after it.
      {"keygen", "admin-key", "--instance-name", "n", "--instance-secret", kSecret, "-p", "1"},
  };
  for (const auto& args : cases) {
    auto outcome = parse(args);
    const auto* exit = std::get_if<LocalConfig::Exit>(&outcome);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    ASSERT_NE(exit, nullptr) << joined;
    EXPECT_EQ(exit->status, 2) << joined;
    EXPECT_TRUE(exit->out.empty()) << joined;
    EXPECT_FALSE(exit->err.empty()) << joined;
  }
  // `keygen` alone shows the help of `keygen`.
  auto keygen = std::get<LocalConfig::Exit>(parse({"keygen"}));
  EXPECT_NE(keygen.err.find("admin-key"), std::string::npos) << keygen.err;
}

TEST(LocalConfig, HelpAndVersionPrintToStandardOutput) {
  for (const char* flag : {"-h", "--help", "-V", "--version"}) {
    auto exit = std::get<LocalConfig::Exit>(parse({flag}));
    EXPECT_EQ(exit.status, 0) << flag;
    EXPECT_TRUE(exit.err.empty()) << flag;
    EXPECT_FALSE(exit.out.empty()) << flag;
  }
  auto version = std::get<LocalConfig::Exit>(parse({"--version"}));
  EXPECT_EQ(version.out.rfind("local_backend ", 0), 0u) << version.out;
  auto help = std::get<LocalConfig::Exit>(parse({"--help"}));
  // Hidden options stay out of the help; the environment variable is named beside its option.
  EXPECT_EQ(help.out.find("--beacon-tag"), std::string::npos);
  EXPECT_EQ(help.out.find("--sentry-identifier"), std::string::npos);
  EXPECT_NE(help.out.find("DISABLE_BEACON"), std::string::npos);
  EXPECT_NE(help.out.find("--quorva-origin"), std::string::npos);
}

TEST(LocalConfig, DisableBeaconFromTheEnvironment) {
  struct Case {
    std::string value;
    int outcome;  // 1: set, 0: unset, 2: usage error
  };
  const std::vector<Case> cases = {
      {"TRUE", 1},  {"y", 1}, {"Yes", 1}, {"t", 1},      {"on", 1},    {"1", 1},
      {"0", 0},     {"n", 0}, {"NO", 0},  {"f", 0},      {"false", 0}, {"Off", 0},
      {"maybe", 2}, {"", 2},  {"2", 2},   {"enable", 2},
  };
  for (const Case& c : cases) {
    auto outcome = parse({}, {{"DISABLE_BEACON", c.value}});
    if (c.outcome == 2) {
      const auto* exit = std::get_if<LocalConfig::Exit>(&outcome);
      ASSERT_NE(exit, nullptr) << c.value;
      EXPECT_EQ(exit->status, 2);
      EXPECT_NE(exit->err.find("--disable-beacon"), std::string::npos) << exit->err;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LocalConfig>(outcome)) << c.value;
    EXPECT_EQ(std::get<LocalConfig>(outcome).disable_beacon, c.outcome == 1) << c.value;
  }
  // The flag on the command line wins; the variable is then not read.
  EXPECT_TRUE(parsed({"--disable-beacon"}, {{"DISABLE_BEACON", "maybe"}}).disable_beacon);
}

TEST(LocalConfig, InstanceSecretFromTheEnvironment) {
  // The environment keeps the secret off the command line.
  const LocalConfig c = parsed({"--instance-name", "app"}, {{"INSTANCE_SECRET", kSecret}});
  EXPECT_EQ(c.instance_secret, std::optional<std::string>(kSecret));
  EXPECT_EQ(c.key_broker().instance_name(), "app");
  // Without a name, the default name goes with it.
  EXPECT_EQ(parsed({}, {{"INSTANCE_SECRET", kSecret}}).key_broker().instance_name(), "vivedozi");
  // The command line wins over the environment.
  EXPECT_EQ(
      parsed({"--instance-name", "app", "--instance-secret", kSecret}, {{"INSTANCE_SECRET", "00"}})
          .instance_secret,
      std::optional<std::string>(kSecret));
  const LocalConfig keygen =
      parsed({"keygen", "admin-key", "--instance-name", "n"}, {{"INSTANCE_SECRET", kSecret}});
  const auto& args =
      std::get<AdminKeyArgs>(std::get<KeygenCommand>(keygen.subcommand->command).command);
  EXPECT_EQ(args.instance_name, "n");
  EXPECT_EQ(args.instance_secret, kSecret);
  // Server options before the subcommand are accepted and ignored.
  EXPECT_TRUE(parsed({"-p", "1", "keygen", "admin-key", "--instance-name", "n", "--instance-secret",
                      kSecret})
                  .subcommand.has_value());
}

TEST(LocalConfig, LocalLogSinkFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the variable", {}, {{"LOCAL_LOG_SINK", "/tmp/env.jsonl"}}, "/tmp/env.jsonl"},
      {"the option wins",
       {"--local-log-sink", "/tmp/arg.jsonl"},
       {{"LOCAL_LOG_SINK", "/tmp/env.jsonl"}},
       "/tmp/arg.jsonl"},
      {"an empty variable names no file", {}, {{"LOCAL_LOG_SINK", ""}}, std::nullopt},
      {"neither", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.args, c.env).local_log_sink, c.expected) << c.name;
  }
}

TEST(LocalConfig, KeyBrokerAndOriginErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string origin_error, site_error, broker_error;  // empty: no error
  };
  const std::string bad_hex(62, 'a');
  const std::vector<Case> cases = {
      {{"--quorva-origin", "ftp://x", "--quorva-site", "http://y"},
       "Origin url should start with https:// or http:// but got 'ftp://x'",
       "",
       ""},
      {{"--quorva-origin", "HTTP://x", "--quorva-site", "Https://y"},
       "Origin url should start with https:// or http:// but got 'HTTP://x'",
       "Site url should start with https:// or http:// but got 'Https://y'",
       ""},
      {{"--quorva-origin", "", "--quorva-site", "http://y:1/path"}, "", "", ""},
      {{"--instance-name", "n", "--instance-secret", bad_hex},
       "",
       "",
       "Hex-decoded key was 31 bytes, not 32"},
      {{"--instance-name", "n", "--instance-secret", "zz"}, "", "", "Couldn't hexdecode key"},
  };
  for (const Case& c : cases) {
    const LocalConfig config = parsed(c.args);
    auto outcome_of = [](const std::function<void()>& f) {
      std::string e = error_of(f);
      return e == "no error" ? std::string() : e;
    };
    EXPECT_EQ(outcome_of([&] { (void)config.quorva_origin_url(); }), c.origin_error);
    EXPECT_EQ(outcome_of([&] { (void)config.quorva_site_url(); }), c.site_error);
    std::string broker = outcome_of([&] { (void)config.key_broker(); });
    if (c.broker_error.empty() && config.instance_secret) {
      EXPECT_EQ(broker, "");
    } else if (!c.broker_error.empty()) {
      EXPECT_NE(broker.find(c.broker_error), std::string::npos) << broker;
    }
  }
  EXPECT_EQ(parsed({"--quorva-origin", "", "--quorva-site", "http://y"}).quorva_origin_url(), "");
}

}  // namespace config_test
}  // namespace
}  // namespace quorva::local_backend
