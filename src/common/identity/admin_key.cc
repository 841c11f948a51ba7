#include "common/identity/admin_key.h"

#include "base/text/ascii.h"

namespace quorva::common::identity {

std::optional<std::pair<std::string_view, std::string_view>> split_admin_key(std::string_view key) {
  size_t bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::make_pair(key.substr(0, bar), key.substr(bar + 1));
}

std::string format_admin_key(std::string_view name, std::string_view encoded) {
  std::string out;
  out.reserve(name.size() + 1 + encoded.size());
  out.append(name).push_back('|');
  out.append(encoded);
  return out;
}

std::string remove_type_prefix_from_admin_key(std::string_view key) {
  auto split = split_admin_key(key);
  if (!split) return std::string(key);
  auto [name, encoded] = *split;
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  // Preview keys name no single deployment: only the encoded part identifies them.
  if (text::eq_ignore_ascii_case(name.substr(0, colon), "preview")) return std::string(encoded);
  return format_admin_key(name.substr(colon + 1), encoded);
}

std::string_view remove_type_prefix_from_deployment_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace quorva::common::identity
