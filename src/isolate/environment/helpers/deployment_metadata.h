#pragma once
#include <optional>
#include <string>

namespace quorva::isolate {

// The deployment as "1.0/getDeploymentMetadata" shows it.
struct DeploymentMetadata {
  std::string name;
  std::optional<std::string> region;
  // "s16", "s256", "d1024" or "d2048".
  std::string deployment_class = "s16";
};

}  // namespace quorva::isolate
