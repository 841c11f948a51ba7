#include "common/version/version_knobs.h"

#include "base/error/panic.h"
#include "cmd_util/env.h"

namespace quorva::common::version::readers {

semver::Version SemverText::read(const char* var, const char* default_text) {
  semver::Version default_value;
  try {
    default_value = semver::Version::parse(default_text);
  } catch (const semver::ParseError&) {
    QUORVA_PANIC("Invalid version");
  }
  return cmd_util::env::env_config<semver::Version>(var, std::move(default_value));
}

}  // namespace quorva::common::version::readers
