#include "model/modules/analyzed_function.h"

#include <fmt/format.h>

namespace quorva::model::modules {

AnalyzedFunction AnalyzedFunction::make(sync_types::FunctionName name,
                                        std::optional<AnalyzedSourcePosition> pos,
                                        common::functions::UdfType udf_type,
                                        std::optional<Visibility> visibility, ArgsValidator args,
                                        ReturnsValidator returns) {
  std::string args_text = json_serialize(args);
  std::string returns_text = json_serialize(returns);
  return AnalyzedFunction(std::move(name), std::move(pos), udf_type, visibility,
                          packed_value::StringBuffer(std::move(args_text)),
                          packed_value::StringBuffer(std::move(returns_text)));
}

ArgsValidator AnalyzedFunction::args() const {
  if (!args_json_.has_value()) return ArgsValidator::unvalidated();
  return ArgsValidator::json_deserialize(args_json_->as_str());
}

ReturnsValidator AnalyzedFunction::returns() const {
  if (!returns_json_.has_value()) return ReturnsValidator::unvalidated();
  return ReturnsValidator::json_deserialize(returns_json_->as_str());
}

uint64_t AnalyzedFunction::heap_size() const {
  uint64_t total = name_.as_str().size();
  if (pos_.has_value()) total += pos_->path.as_str().size();
  if (args_json_.has_value()) total += args_json_->as_str().size();
  if (returns_json_.has_value()) total += returns_json_->as_str().size();
  return total;
}

AnalyzedFunction AnalyzedFunction::try_from(SerializedAnalyzedFunction s) {
  sync_types::FunctionName name = sync_types::FunctionName::from_str(s.name);
  std::optional<AnalyzedSourcePosition> pos;
  if (s.pos.has_value()) pos = AnalyzedSourcePosition::try_from(std::move(*s.pos));
  common::functions::UdfType udf_type = common::functions::udf_type_from_str(s.udf_type);
  std::optional<Visibility> visibility;
  if (s.visibility.has_value()) visibility = s.visibility->visibility();
  return AnalyzedFunction(std::move(name), std::move(pos), udf_type, visibility, std::move(s.args),
                          std::move(s.returns));
}

SerializedAnalyzedFunction AnalyzedFunction::to_serialized() const {
  SerializedAnalyzedFunction s;
  s.name = name_.as_str();
  if (pos_.has_value()) s.pos = pos_->to_serialized();
  s.udf_type = std::string(common::functions::to_string(udf_type_));
  if (visibility_.has_value()) s.visibility = SerializedVisibility::from(*visibility_);
  s.args = args_json_;
  s.returns = returns_json_;
  return s;
}

errors::ErrorMetadata invalid_function_name_error(const sync_types::CanonicalizedModulePath& path,
                                                  const errors::Error& name_error) {
  return errors::ErrorMetadata::bad_request(
      "InvalidFunctionName",
      fmt::format("Invalid function name used in `{}`: {}", path.as_str(), name_error.display()));
}

}  // namespace quorva::model::modules
