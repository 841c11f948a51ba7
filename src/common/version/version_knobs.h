#pragma once
// Minimum npm client versions for features that older clients cannot handle. Each is read once
// from the environment variable of the same name; a value that is not a strict semantic version
// is logged and the default is kept.
#include "base/semver/semver.h"
#include "common/knobs/knob.h"

namespace quorva::common::version {

namespace readers {
// A semantic-version knob whose default is written as text (so that the knob stays
// constant-initialised). A default that does not parse stops the process with "Invalid version".
struct SemverText {
  using Raw = semver::Version;
  using Held = semver::Version;
  using Default = const char*;
  static semver::Version read(const char* var, const char* default_text);
};
}  // namespace readers

// Clients below this version get no fuzzy text search matches. The patch number is 1000 on
// purpose: no released 1.6.x client qualifies.
inline constinit knobs::Knob<readers::SemverText> MIN_NPM_VERSION_FOR_FUZZY_SEARCH{
    "MIN_NPM_VERSION_FOR_FUZZY_SEARCH", "1.6.1000"};
// Clients below this version are sent whole transitions instead of transition chunks.
inline constinit knobs::Knob<readers::SemverText> MIN_NPM_VERSION_FOR_TRANSITION_CHUNKS{
    "MIN_NPM_VERSION_FOR_TRANSITION_CHUNKS", "1.28.0"};

}  // namespace quorva::common::version
