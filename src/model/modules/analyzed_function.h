#pragma once
// What module analysis found out about one exported function: its name, where it is defined, its
// kind, its visibility and the JSON texts of its argument and return validators.
//
// The validators are kept as the JSON text their writer produced (or as it was read), byte for
// byte, in shared immutable buffers; `args()` and `returns()` parse it on every call, and records
// compare validators by text. A missing text means the function declares none (`Unvalidated`).
//
// Stored form `SerializedAnalyzedFunction`, in this key order: "name", "pos" (a stored source
// position or null), "udfType" ("Query", "Mutation", "Action", "HttpAction"; read also from the
// other accepted spellings), "visibility" ({"kind": "public" | "internal"} or null), "args" and
// "returns" (strings holding validator JSON, or null). Every key is written; "name" and "udfType"
// are required; JSON text also takes an array of the six values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/functions/udf_type.h"
#include "errors/error_metadata.h"
#include "model/modules/function_validators.h"
#include "model/modules/source_position.h"
#include "packed_value/byte_buffer.h"
#include "packed_value/string_buffer_serde.h"
#include "sync_types/function_name.h"
#include "sync_types/module_path.h"
#include "value/record.h"

namespace quorva::model::modules {

enum class Visibility : uint8_t { Public, Internal };

// The stored form of a visibility: an object tagged by "kind" (read also from an array whose
// first element is the kind; anything else is refused as "internally tagged enum Visibility").
struct VisibilityPublic {
  friend bool operator==(const VisibilityPublic&, const VisibilityPublic&) = default;
};
struct VisibilityInternal {
  friend bool operator==(const VisibilityInternal&, const VisibilityInternal&) = default;
};
struct SerializedVisibility : std::variant<VisibilityPublic, VisibilityInternal> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "Visibility";
  static constexpr std::string_view kTagKey = "kind";
  static constexpr std::array<std::string_view, 2> kVariantNames{"public", "internal"};

  static SerializedVisibility from(Visibility v) {
    if (v == Visibility::Public) return VisibilityPublic{};
    return VisibilityInternal{};
  }
  Visibility visibility() const { return index() == 0 ? Visibility::Public : Visibility::Internal; }
};

struct SerializedAnalyzedFunction {
  std::string name;
  std::optional<SerializedAnalyzedSourcePosition> pos;
  std::string udf_type;
  std::optional<SerializedVisibility> visibility;
  std::optional<packed_value::StringBuffer> args;
  std::optional<packed_value::StringBuffer> returns;

  static constexpr std::string_view kRecordName = "SerializedAnalyzedFunction";
  static constexpr auto record_fields() {
    using S = SerializedAnalyzedFunction;
    return std::tuple(value::field("name", &S::name), value::field("pos", &S::pos),
                      value::field("udfType", &S::udf_type),
                      value::field("visibility", &S::visibility), value::field("args", &S::args),
                      value::field("returns", &S::returns));
  }
};

class AnalyzedFunction {
 public:
  AnalyzedFunction(sync_types::FunctionName name, std::optional<AnalyzedSourcePosition> pos,
                   common::functions::UdfType udf_type, std::optional<Visibility> visibility,
                   std::optional<packed_value::StringBuffer> args_json,
                   std::optional<packed_value::StringBuffer> returns_json)
      : name_(std::move(name)),
        pos_(std::move(pos)),
        udf_type_(udf_type),
        visibility_(visibility),
        args_json_(std::move(args_json)),
        returns_json_(std::move(returns_json)) {}

  // Writes both validators as JSON text (their writers' errors pass unchanged).
  static AnalyzedFunction make(sync_types::FunctionName name,
                               std::optional<AnalyzedSourcePosition> pos,
                               common::functions::UdfType udf_type,
                               std::optional<Visibility> visibility, ArgsValidator args,
                               ReturnsValidator returns);

  const sync_types::FunctionName& name() const { return name_; }
  const std::optional<AnalyzedSourcePosition>& pos() const { return pos_; }
  common::functions::UdfType udf_type() const { return udf_type_; }
  const std::optional<Visibility>& visibility() const { return visibility_; }
  const std::optional<packed_value::StringBuffer>& args_json() const { return args_json_; }
  const std::optional<packed_value::StringBuffer>& returns_json() const { return returns_json_; }

  // The validators parsed from their texts; no text is `Unvalidated`. Parse failures pass
  // unchanged (the record stays usable).
  ArgsValidator args() const;
  ReturnsValidator returns() const;

  // The name's length, the position's module path length, and the lengths of the two texts.
  uint64_t heap_size() const;

  // In order: the name parsed (identifier rule), the position's path parsed, the kind parsed; the
  // visibility and the texts taken over unchecked.
  static AnalyzedFunction try_from(SerializedAnalyzedFunction s);
  // Never fails; the text buffers are handed over, not copied.
  SerializedAnalyzedFunction to_serialized() const;

  friend bool operator==(const AnalyzedFunction&, const AnalyzedFunction&) = default;

 private:
  sync_types::FunctionName name_;
  std::optional<AnalyzedSourcePosition> pos_;
  common::functions::UdfType udf_type_;
  std::optional<Visibility> visibility_;
  std::optional<packed_value::StringBuffer> args_json_;
  std::optional<packed_value::StringBuffer> returns_json_;
};

// BadRequest "InvalidFunctionName": "Invalid function name used in `{}`: {}" (the module path
// with ".js", the name parser's message).
errors::ErrorMetadata invalid_function_name_error(const sync_types::CanonicalizedModulePath& path,
                                                  const errors::Error& name_error);

}  // namespace quorva::model::modules
