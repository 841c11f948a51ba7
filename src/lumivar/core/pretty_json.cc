#include "lumivar/core/pretty_json.h"

namespace quorva::lumivar {

std::string to_pretty_json(const json::Value& v) { return json::to_pretty_string(v); }

}  // namespace quorva::lumivar
