// Fuzz target for the module map of a push (module path to analysis result) read from JSON text.
// Besides "no crash, no sanitizer report, only errors::Error thrown" it checks that every result
// that converts writes back, as JSON text and as a document value, to a form that reads and
// converts to an equal result.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/modules/analyzed_module.h"
#include "value/json_text_serde.h"

namespace {

namespace modules = quorva::model::modules;
namespace value = quorva::value;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  modules::SerializedModuleMap map;
  try {
    map = value::from_json_text<modules::SerializedModuleMap>(text);
  } catch (const quorva::errors::Error&) {
    return 0;
  }
  for (auto& [path, serialized] : map) {
    try {
      modules::AnalyzedModule m = modules::AnalyzedModule::try_from(std::move(serialized));
      std::string json = value::to_json_text(m.to_serialized());
      check(modules::AnalyzedModule::try_from(
                value::from_json_text<modules::SerializedAnalyzedModule>(json)) == m);
      value::QuorvaValue stored = value::to_value(m.to_serialized());
      check(modules::AnalyzedModule::try_from(
                value::from_value<modules::SerializedAnalyzedModule>(stored)) == m);
    } catch (const quorva::errors::Error&) {
    }
  }
  return 0;
}
