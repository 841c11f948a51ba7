#include "sync_types/udf_path.h"

namespace quorva::sync_types {

UdfPath UdfPath::from_str(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return UdfPath(ModulePath::from_str(text), std::nullopt);
  // The module first: a text bad on both sides reports the module's error.
  ModulePath module = ModulePath::from_str(text.substr(0, colon));
  return UdfPath(std::move(module), FunctionName::from_str(text.substr(colon + 1)));
}

CanonicalizedUdfPath UdfPath::canonicalize() const {
  return CanonicalizedUdfPath(module_.canonicalize(),
                              function_ ? *function_ : FunctionName::default_export());
}

std::string UdfPath::to_string() const {
  if (!function_) return module_.as_str();
  return module_.as_str() + ":" + function_->as_str();
}

CanonicalizedUdfPath CanonicalizedUdfPath::from_str(std::string_view text) {
  return UdfPath::from_str(text).canonicalize();
}

UdfPath CanonicalizedUdfPath::strip() const {
  std::optional<FunctionName> function;
  if (!function_.is_default_export()) function = function_;
  return UdfPath(module_.strip(), std::move(function));
}

std::string CanonicalizedUdfPath::to_string() const {
  return module_.as_str() + ":" + function_.as_str();
}

size_t CanonicalizedUdfPath::hash() const {
  size_t h = module_.hash();
  return h ^ (std::hash<std::string>()(function_.as_str()) + 0x9e3779b97f4a7c15ULL + (h << 6) +
              (h >> 2));
}

}  // namespace quorva::sync_types
