#pragma once
// AWS credentials and the providers that find them: static keys from the environment, the shared
// config and credentials files with their profile, web identity tokens (STS), container
// credentials and the EC2 instance metadata service (IMDSv2), tried in that order by the default
// chain, behind a cache.
//
// Nothing here ever reaches the instance metadata service when `AWS_EC2_METADATA_DISABLED` is
// "true" (any case); `AWS_EC2_METADATA_SERVICE_ENDPOINT` moves it (tests point it at loopback).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"

namespace quorva::aws_utils {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // None for keys that do not expire.
  std::optional<runtime::SystemTime> expiry;
};

// Why a provider found nothing. The chain goes on to its next provider on this error, and stops
// at any other.
class CredentialsNotLoaded final : public errors::ErrorObjectBase<CredentialsNotLoaded> {
 public:
  explicit CredentialsNotLoaded(std::string why) : why_(std::move(why)) {}
  std::string display() const override { return why_; }

 private:
  std::string why_;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Throws an error holding `CredentialsNotLoaded` when this source has no credentials, and any
  // other error when it has them but could not be read.
  virtual runtime::Future<Credentials> provide_credentials() = 0;
  // A short name for error texts ("Environment", "Profile", ...).
  virtual std::string name() const = 0;
};
using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

// Always the given credentials.
CredentialsProviderPtr static_credentials(Credentials credentials);
// `AWS_ACCESS_KEY_ID`, `AWS_SECRET_ACCESS_KEY` and `AWS_SESSION_TOKEN`, read at each call.
CredentialsProviderPtr environment_credentials();
// The profile `AWS_PROFILE` (default "default") of `AWS_SHARED_CREDENTIALS_FILE` (default
// ~/.aws/credentials) and `AWS_CONFIG_FILE` (default ~/.aws/config): static keys only.
CredentialsProviderPtr profile_credentials();
// AssumeRoleWithWebIdentity at STS (`AWS_ENDPOINT_URL_STS`, else https://sts.{AWS_REGION}
// .amazonaws.com) with the token of `AWS_WEB_IDENTITY_TOKEN_FILE` for `AWS_ROLE_ARN`
// (`AWS_ROLE_SESSION_NAME`), or a profile's web_identity_token_file and role_arn.
CredentialsProviderPtr web_identity_credentials();
// ECS/EKS container credentials: `AWS_CONTAINER_CREDENTIALS_RELATIVE_URI` (under
// http://169.254.170.2) or `AWS_CONTAINER_CREDENTIALS_FULL_URI` (loopback or the container
// hosts only), with `AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE)`.
CredentialsProviderPtr container_credentials();
// IMDSv2: a session token, then the instance role's credentials.
CredentialsProviderPtr imds_credentials();

// Tries each provider in turn; the first credentials win. Fails with `CredentialsNotLoaded`
// naming every provider's reason when none has any.
CredentialsProviderPtr credentials_chain(std::vector<CredentialsProviderPtr> providers);
// Environment, profile, web identity, container, instance metadata.
CredentialsProviderPtr default_credentials_chain();

// Keeps the inner provider's credentials until fewer than `min_validity` of their validity
// remain (credentials without an expiry are kept for `default_expiry`); concurrent callers share
// one load. `now` is the clock (the system clock when empty).
CredentialsProviderPtr lazy_credentials_cache(
    CredentialsProviderPtr inner, runtime::Duration min_validity,
    runtime::Duration default_expiry = std::chrono::minutes(15),
    std::function<runtime::SystemTime()> now = {});

}  // namespace quorva::aws_utils
