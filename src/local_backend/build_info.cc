// The build the beacon names. CMake fixes both values at configure time from the checkout's
// HEAD (zeros and the epoch outside a git checkout).
#include <ctime>
#include <string>

#include "local_backend/beacon.h"

#ifndef QUORVA_COMPILED_REVISION
#define QUORVA_COMPILED_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef QUORVA_COMMIT_UNIX_SECONDS
#define QUORVA_COMMIT_UNIX_SECONDS 0
#endif

namespace quorva::local_backend {

std::string_view compiled_revision() { return QUORVA_COMPILED_REVISION; }

std::string_view commit_timestamp() {
  static const std::string text = [] {
    const std::time_t t = static_cast<std::time_t>(QUORVA_COMMIT_UNIX_SECONDS);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + ".000000000Z";
  }();
  return text;
}

}  // namespace quorva::local_backend
