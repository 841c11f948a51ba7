#pragma once
// How a run is named in logs, metrics and usage records: a function in some component, an HTTP
// action route, or a system job.
//
// Text form: the function path's text (`debug_str`, which warns for a path outside the root), the
// route's path alone, or "_system_job/{name}".
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/component_refs/function_paths.h"
#include "common/functions/http_action_route.h"

namespace quorva::common::functions {

class UdfIdentifier {
 public:
  struct SystemJob {
    std::string name;
    friend bool operator==(const SystemJob&, const SystemJob&) = default;
  };
  using Variant =
      std::variant<components::CanonicalizedComponentFunctionPath, HttpActionRoute, SystemJob>;

  UdfIdentifier(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  std::string to_string() const;
  // (component path text, function text): the component part only for a function outside the
  // root; the function part "{module}:{function}" for a function (no warning is logged), the text
  // form otherwise.
  std::pair<std::optional<std::string>, std::string> into_component_and_udf_path() const;

  friend bool operator==(const UdfIdentifier&, const UdfIdentifier&) = default;

 private:
  Variant v_;
};

}  // namespace quorva::common::functions
