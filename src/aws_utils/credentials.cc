#include "aws_utils/credentials.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "aws_utils/http_transport.h"
#include "aws_utils/s3_client.h"
#include "aws_utils/xml.h"
#include "base/json/json.h"
#include "common/runtime/sync.h"

namespace quorva::aws_utils {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Set and not empty.
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

[[noreturn]] void not_loaded(std::string why) {
  throw errors::Error(CredentialsNotLoaded(std::move(why)));
}

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  runtime::Future<Credentials> provide_credentials() override { co_return c_; }
  std::string name() const override { return "Static"; }

 private:
  Credentials c_;
};

class EnvironmentProvider final : public CredentialsProvider {
 public:
  runtime::Future<Credentials> provide_credentials() override {
    auto id = env_nonempty("AWS_ACCESS_KEY_ID");
    auto secret = env_nonempty("AWS_SECRET_ACCESS_KEY");
    if (!id) not_loaded("environment variable not set: AWS_ACCESS_KEY_ID");
    if (!secret) not_loaded("environment variable not set: AWS_SECRET_ACCESS_KEY");
    Credentials c;
    c.access_key_id = std::move(*id);
    c.secret_access_key = std::move(*secret);
    c.session_token = env_nonempty("AWS_SESSION_TOKEN");
    co_return c;
  }
  std::string name() const override { return "Environment"; }
};

// ---- profile files

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

using Section = std::vector<std::pair<std::string, std::string>>;

// The keys of one section of an INI-style AWS file; none when the file or the section is
// missing. In the config file profiles other than "default" are "[profile name]".
std::optional<Section> read_section(const std::string& path, const std::string& profile,
                                    bool config_file) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<Section> found;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      const size_t close = t.find(']');
      const std::string name =
          trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      std::string wanted = profile;
      if (config_file && profile != "default") wanted = "profile " + profile;
      std::string normalised = name;
      // "[profile  dev]" names the profile dev too.
      if (config_file && name.starts_with("profile "))
        normalised = "profile " + trim(name.substr(8));
      inside = normalised == wanted ||
               (config_file && profile == "default" && name == "profile default");
      if (inside && !found) found = Section{};
      continue;
    }
    if (!inside) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    found->emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  return found;
}

std::optional<std::string> section_value(const Section& s, std::string_view key) {
  for (const auto& [k, v] : s) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string home_file(const char* rest) {
  const auto home = env_nonempty("HOME");
  return (home ? *home : std::string(".")) + rest;
}

class ProfileProvider final : public CredentialsProvider {
 public:
  runtime::Future<Credentials> provide_credentials() override {
    const std::string profile = env_nonempty("AWS_PROFILE").value_or("default");
    const std::string credentials_path =
        env_nonempty("AWS_SHARED_CREDENTIALS_FILE").value_or(home_file("/.aws/credentials"));
    const std::string config_path =
        env_nonempty("AWS_CONFIG_FILE").value_or(home_file("/.aws/config"));
    const std::optional<Section> creds = read_section(credentials_path, profile, false);
    const std::optional<Section> config = read_section(config_path, profile, true);
    if (!creds && !config)
      not_loaded(fmt::format("profile {:?} not found in {} or {}", profile, credentials_path,
                             config_path));
    // The credentials file wins over the config file, key by key.
    auto get = [&](std::string_view key) -> std::optional<std::string> {
      if (creds) {
        if (auto v = section_value(*creds, key)) return v;
      }
      if (config) return section_value(*config, key);
      return std::nullopt;
    };
    auto id = get("aws_access_key_id");
    auto secret = get("aws_secret_access_key");
    if (!id || !secret || id->empty() || secret->empty()) {
      // A profile of a web identity is the next provider's.
      if (get("web_identity_token_file"))
        not_loaded(fmt::format("profile {:?} is a web identity", profile));
      for (std::string_view other :
           {"role_arn", "sso_session", "sso_start_url", "credential_process"}) {
        if (get(other)) {
          not_loaded(
              fmt::format("profile {:?} uses {}, which this server does not support: give "
                          "it static keys",
                          profile, other));
        }
      }
      not_loaded(
          fmt::format("profile {:?} has no aws_access_key_id and aws_secret_access_key", profile));
    }
    Credentials c;
    c.access_key_id = std::move(*id);
    c.secret_access_key = std::move(*secret);
    if (auto token = get("aws_session_token"); token && !token->empty()) c.session_token = *token;
    co_return c;
  }
  std::string name() const override { return "Profile"; }
};

// ---- credentials served over HTTP (containers, instance metadata)

// A token kept in a file, without its line break.
std::string read_token_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw errors::Error(fmt::format("cannot read the token file {}", path));
  std::stringstream s;
  s << in.rdbuf();
  std::string token = trim(s.str());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} as both services write them.
Credentials credentials_from_json(std::string_view body, std::string_view source) {
  json::Value v;
  try {
    v = json::parse(body);
  } catch (const errors::Error& e) {
    errors::Error out = e;
    throw std::move(out.context(fmt::format("invalid credentials from {}", source)));
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = v.find(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->as_string();
  };
  if (auto code = text("Code"); code && *code != "Success") {
    throw errors::Error(fmt::format("{} refused credentials: {}", source, *code));
  }
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret)
    throw errors::Error(fmt::format("{} gave no AccessKeyId and SecretAccessKey", source));
  Credentials c;
  c.access_key_id = std::move(*id);
  c.secret_access_key = std::move(*secret);
  c.session_token = text("Token");
  if (auto exp = text("Expiration")) c.expiry = parse_s3_timestamp(*exp);
  return c;
}

TransportRequest metadata_request(std::string method, std::string url) {
  TransportRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = 2s;
  r.connect_timeout = 1s;
  return r;
}

bool is_allowed_container_host(std::string_view url) {
  // http://127.0.0.1..., http://localhost..., http://[::1]..., the ECS and EKS hosts.
  static constexpr std::string_view kHosts[] = {
      "http://127.",          "http://localhost:",     "http://localhost/",     "http://[::1]",
      "http://169.254.170.2", "http://169.254.170.23", "http://[fd00:ec2::23]", "https://"};
  for (std::string_view h : kHosts) {
    if (url.starts_with(h)) return true;
  }
  return false;
}

class ContainerProvider final : public CredentialsProvider {
 public:
  runtime::Future<Credentials> provide_credentials() override {
    std::string url;
    if (auto rel = env_nonempty("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      url = "http://169.254.170.2" + *rel;
    } else if (auto full = env_nonempty("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      if (!is_allowed_container_host(*full)) {
        throw errors::Error(fmt::format(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI {:?} is neither HTTPS nor a loopback or container "
            "host",
            *full));
      }
      url = *full;
    } else {
      not_loaded("neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor _FULL_URI is set");
    }
    TransportRequest r = metadata_request("GET", url);
    std::optional<std::string> token;
    if (auto file = env_nonempty("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      token = read_token_file(*file);
    } else {
      token = env_nonempty("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    if (token) r.headers.emplace_back("Authorization", *token);
    TransportResponse answer = co_await HttpTransport::shared()->send(std::move(r));
    if (answer.status != 200) {
      throw errors::Error(fmt::format("container credentials answered {}", answer.status));
    }
    co_return credentials_from_json(answer.body, "the container credentials endpoint");
  }
  std::string name() const override { return "Container"; }
};

// Form encoding of one value (RFC 3986 unreserved kept).
std::string form_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// AssumeRoleWithWebIdentity at STS with a token file (EKS service accounts, other OIDC
// federations): `AWS_WEB_IDENTITY_TOKEN_FILE` and `AWS_ROLE_ARN`, or a profile's
// web_identity_token_file and role_arn.
class WebIdentityProvider final : public CredentialsProvider {
 public:
  runtime::Future<Credentials> provide_credentials() override {
    std::optional<std::string> token_file = env_nonempty("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::optional<std::string> role = env_nonempty("AWS_ROLE_ARN");
    std::optional<std::string> session = env_nonempty("AWS_ROLE_SESSION_NAME");
    if (!token_file || !role) {
      const std::string profile = env_nonempty("AWS_PROFILE").value_or("default");
      const std::string config_path =
          env_nonempty("AWS_CONFIG_FILE").value_or(home_file("/.aws/config"));
      if (std::optional<Section> config = read_section(config_path, profile, true)) {
        token_file = section_value(*config, "web_identity_token_file");
        role = section_value(*config, "role_arn");
        if (auto s = section_value(*config, "role_session_name")) session = s;
      }
    }
    if (!token_file || !role) {
      not_loaded(
          "neither AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN nor a profile with "
          "web_identity_token_file and role_arn is set");
    }
    const std::string token = read_token_file(*token_file);
    std::string endpoint;
    if (auto sts = env_nonempty("AWS_ENDPOINT_URL_STS")) {
      endpoint = *sts;
    } else if (auto any = env_nonempty("AWS_ENDPOINT_URL")) {
      endpoint = *any;
    } else if (auto region = env_nonempty("AWS_REGION")) {
      endpoint = fmt::format("https://sts.{}.amazonaws.com", *region);
    } else {
      endpoint = "https://sts.amazonaws.com";
    }
    TransportRequest r;
    r.method = "POST";
    r.url = endpoint;
    r.timeout = std::chrono::seconds(10);
    r.connect_timeout = std::chrono::seconds(5);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const std::string session_name = session.value_or(
        fmt::format("quorva-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
    r.body = storage::Bytes(fmt::format(
        "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}&"
        "WebIdentityToken={}",
        form_encode(*role), form_encode(session_name), form_encode(token)));
    TransportResponse answer = co_await HttpTransport::shared()->send(std::move(r));
    xml::Element doc;
    try {
      doc = xml::parse(answer.body);
    } catch (const errors::Error& e) {
      errors::Error out = e;
      throw std::move(
          out.context(fmt::format("STS answered {} with no readable XML", answer.status)));
    }
    if (answer.status != 200) {
      const xml::Element* error = doc.child("Error");
      throw errors::Error(
          fmt::format("STS refused AssumeRoleWithWebIdentity for {}: {}: {}", *role,
                      error != nullptr ? error->child_text("Code").value_or("?") : "?",
                      error != nullptr ? error->child_text("Message").value_or("") : ""));
    }
    const xml::Element* result = doc.child("AssumeRoleWithWebIdentityResult");
    const xml::Element* creds = result != nullptr ? result->child("Credentials") : nullptr;
    if (creds == nullptr) throw errors::Error("STS answered without credentials");
    auto id = creds->child_text("AccessKeyId");
    auto secret = creds->child_text("SecretAccessKey");
    if (!id || !secret) throw errors::Error("STS answered without AccessKeyId and SecretAccessKey");
    Credentials c;
    c.access_key_id = std::move(*id);
    c.secret_access_key = std::move(*secret);
    c.session_token = creds->child_text("SessionToken");
    if (auto exp = creds->child_text("Expiration")) c.expiry = parse_s3_timestamp(*exp);
    co_return c;
  }
  std::string name() const override { return "WebIdentityToken"; }
};

bool imds_disabled() {
  auto v = env("AWS_EC2_METADATA_DISABLED");
  if (!v) return false;
  std::string lower = *v;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return trim(lower) == "true";
}

class ImdsProvider final : public CredentialsProvider {
 public:
  runtime::Future<Credentials> provide_credentials() override {
    if (imds_disabled())
      not_loaded("the instance metadata service is off (AWS_EC2_METADATA_DISABLED)");
    std::string base =
        env_nonempty("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto transport = HttpTransport::shared();
    std::string token;
    try {
      TransportRequest r = metadata_request("PUT", base + "/latest/api/token");
      r.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
      TransportResponse answer = co_await transport->send(std::move(r));
      if (answer.status != 200) {
        not_loaded(fmt::format("the instance metadata service refused a session token ({})",
                               answer.status));
      }
      token = trim(answer.body);
    } catch (const errors::Error& e) {
      if (e.find<TransportError>() == nullptr) throw;
      not_loaded(fmt::format("no instance metadata service at {}: {}", base, e.display()));
    }
    TransportRequest role_request =
        metadata_request("GET", base + "/latest/meta-data/iam/security-credentials/");
    role_request.headers.emplace_back("x-aws-ec2-metadata-token", token);
    TransportResponse roles = co_await transport->send(std::move(role_request));
    if (roles.status == 404) not_loaded("the instance has no role");
    if (roles.status != 200)
      throw errors::Error(fmt::format("instance metadata answered {}", roles.status));
    std::string role = roles.body.substr(0, roles.body.find('\n'));
    role = trim(role);
    if (role.empty()) not_loaded("the instance has no role");
    TransportRequest creds_request =
        metadata_request("GET", base + "/latest/meta-data/iam/security-credentials/" + role);
    creds_request.headers.emplace_back("x-aws-ec2-metadata-token", token);
    TransportResponse creds = co_await transport->send(std::move(creds_request));
    if (creds.status != 200)
      throw errors::Error(fmt::format("instance metadata answered {}", creds.status));
    co_return credentials_from_json(creds.body, "the instance metadata service");
  }
  std::string name() const override { return "Ec2InstanceMetadata"; }
};

class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<CredentialsProviderPtr> providers)
      : providers_(std::move(providers)) {}
  runtime::Future<Credentials> provide_credentials() override {
    std::string reasons;
    for (const auto& p : providers_) {
      std::optional<errors::Error> missing;
      try {
        Credentials c = co_await p->provide_credentials();
        co_return c;
      } catch (const errors::Error& e) {
        if (e.find<CredentialsNotLoaded>() == nullptr) {
          errors::Error out = e;
          throw std::move(
              out.context(fmt::format("the {} credentials provider failed", p->name())));
        }
        missing = e;
      }
      if (!reasons.empty()) reasons += "; ";
      reasons += p->name() + ": " + missing->display();
    }
    not_loaded(fmt::format("no credentials in the provider chain ({})", reasons));
  }
  std::string name() const override { return "Chain"; }

 private:
  std::vector<CredentialsProviderPtr> providers_;
};

class CacheProvider final : public CredentialsProvider {
 public:
  CacheProvider(CredentialsProviderPtr inner, runtime::Duration min_validity,
                runtime::Duration default_expiry, std::function<runtime::SystemTime()> now)
      : inner_(std::move(inner)),
        min_validity_(min_validity),
        default_expiry_(default_expiry),
        now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

  runtime::Future<Credentials> provide_credentials() override {
    while (true) {
      std::shared_ptr<runtime::AsyncEvent> loading;
      bool load = false;
      {
        std::lock_guard lock(mu_);
        if (cached_ && now_() + min_validity_ < valid_until_) co_return *cached_;
        if (loading_) {
          loading = loading_;
        } else {
          loading_ = runtime::AsyncEvent::make();
          load = true;
        }
      }
      if (!load) {
        co_await loading->wait();
        std::lock_guard lock(mu_);
        // A failed load leaves nothing cached: this caller then tries itself.
        if (cached_ && last_load_ok_) co_return *cached_;
        continue;
      }
      std::optional<Credentials> got;
      std::exception_ptr failure;
      try {
        Credentials c = co_await inner_->provide_credentials();
        got = std::move(c);
      } catch (...) {
        failure = std::current_exception();
      }
      std::shared_ptr<runtime::AsyncEvent> done;
      {
        std::lock_guard lock(mu_);
        last_load_ok_ = got.has_value();
        if (got) {
          valid_until_ = got->expiry ? *got->expiry : now_() + default_expiry_;
          cached_ = *got;
        } else {
          cached_.reset();
        }
        done = std::move(loading_);
      }
      done->set();
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*got);
    }
  }
  std::string name() const override { return inner_->name(); }

 private:
  CredentialsProviderPtr inner_;
  runtime::Duration min_validity_;
  runtime::Duration default_expiry_;
  std::function<runtime::SystemTime()> now_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  runtime::SystemTime valid_until_{};
  std::shared_ptr<runtime::AsyncEvent> loading_;
  bool last_load_ok_ = false;
};

}  // namespace

CredentialsProviderPtr static_credentials(Credentials credentials) {
  return std::make_shared<StaticProvider>(std::move(credentials));
}
CredentialsProviderPtr environment_credentials() { return std::make_shared<EnvironmentProvider>(); }
CredentialsProviderPtr profile_credentials() { return std::make_shared<ProfileProvider>(); }
CredentialsProviderPtr web_identity_credentials() {
  return std::make_shared<WebIdentityProvider>();
}
CredentialsProviderPtr container_credentials() { return std::make_shared<ContainerProvider>(); }
CredentialsProviderPtr imds_credentials() { return std::make_shared<ImdsProvider>(); }
CredentialsProviderPtr credentials_chain(std::vector<CredentialsProviderPtr> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}
CredentialsProviderPtr default_credentials_chain() {
  return credentials_chain({environment_credentials(), profile_credentials(),
                            web_identity_credentials(), container_credentials(),
                            imds_credentials()});
}
CredentialsProviderPtr lazy_credentials_cache(CredentialsProviderPtr inner,
                                              runtime::Duration min_validity,
                                              runtime::Duration default_expiry,
                                              std::function<runtime::SystemTime()> now) {
  return std::make_shared<CacheProvider>(std::move(inner), min_validity, default_expiry,
                                         std::move(now));
}

}  // namespace quorva::aws_utils
