#include "common/knobs/knobs.h"

namespace quorva::common::knobs {

bool readers::IsProd::read(const char* var, bool) {
  return cmd_util::env::lookup(var).state == cmd_util::env::Lookup::State::present;
}

SamplingConfig readers::TraceSampleConfig::read(const char* var, Derived) {
  SamplingConfig prod = SamplingConfig::from_str(kProdTraceSampleConfig);
  SamplingConfig default_value = IS_PROD.get() ? std::move(prod) : SamplingConfig{};
  return cmd_util::env::env_config<SamplingConfig>(var, std::move(default_value));
}

size_t DataSyncMaxRowsRead::read(const char* var, size_t default_value) {
  size_t own = cmd_util::env::env_config<size_t>(var, default_value);
  return std::max(own, DATA_SYNC_PAGE_SIZE_LIMIT.get());
}

std::chrono::seconds AdminIdentityExpirationDelay::read(const char* var, uint64_t default_secs) {
  using Raw = readers::Seconds::Raw;
  auto own = readers::Seconds::convert(cmd_util::env::env_config<Raw>(var, Raw{default_secs}));
  return std::max(own, V8_ACTION_USER_TIMEOUT.get());
}

std::chrono::seconds AdminIdentityRevalidationDelay::read(const char* var, uint64_t default_secs) {
  using Raw = readers::Seconds::Raw;
  auto own = readers::Seconds::convert(cmd_util::env::env_config<Raw>(var, Raw{default_secs}));
  return std::min(own, ADMIN_IDENTITY_EXPIRATION_DELAY.get());
}

}  // namespace quorva::common::knobs
