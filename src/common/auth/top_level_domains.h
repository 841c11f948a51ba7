#pragma once
// A built-in table of registered top-level domain names, used to tell a bare domain ("example.com")
// from a text that only looks like one. Compact on purpose: every country-code domain and the
// generic domains that identity providers are commonly served from.
#include <string_view>

namespace quorva::common::auth {

// `label` is compared in lower case; no leading ".".
bool is_registered_top_level_domain(std::string_view label);

}  // namespace quorva::common::auth
