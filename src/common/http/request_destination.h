#pragma once
// The public entry point a request or URL belongs to: the API URL (`quorvaCloud`), through which
// clients call functions and hold sync sessions, or the site URL (`quorvaSite`), through which
// HTTP actions are served. Values are declared in that order, so maps keyed by a destination list
// `quorvaCloud` first.
//
// Header-only on purpose: the two conversions are all there is, and users need no link step.
#include <fmt/format.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quorva::common::http {

enum class RequestDestination { QuorvaCloud, QuorvaSite };

inline constexpr std::array<RequestDestination, 2> kAllRequestDestinations{
    RequestDestination::QuorvaCloud, RequestDestination::QuorvaSite};

// "quorvaCloud" or "quorvaSite".
constexpr std::string_view to_string(RequestDestination d) noexcept {
  return d == RequestDestination::QuorvaSite ? "quorvaSite" : "quorvaCloud";
}

// Exact, case-sensitive, untrimmed; any other text fails with the plain error
// "Invalid request destination: {text}".
inline RequestDestination request_destination_from_str(std::string_view text) {
  for (RequestDestination d : kAllRequestDestinations) {
    if (to_string(d) == text) return d;
  }
  throw errors::Error(fmt::format("Invalid request destination: {}", text));
}

inline std::ostream& operator<<(std::ostream& os, RequestDestination d) {
  return os << to_string(d);
}

}  // namespace quorva::common::http
