#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors/js_error.h"
#include "isolate/system_modules.h"

namespace quorva::isolate {

const sourcemap::SourceMap* system_source_map(std::string_view path) {
  static std::mutex mu;
  // Entries are never removed: the pointers handed out stay valid for the process.
  static auto* parsed =
      new std::map<std::string, std::unique_ptr<const sourcemap::SourceMap>, std::less<>>();
  std::lock_guard lock(mu);
  if (auto it = parsed->find(path); it != parsed->end()) return it->second.get();
  std::unique_ptr<const sourcemap::SourceMap> map;
  if (std::optional<SystemModule> module = system_udf_file(path); module && module->source_map) {
    if (std::optional<sourcemap::SourceMap> m =
            errors::source_map_from_slice(*module->source_map)) {
      map = std::make_unique<const sourcemap::SourceMap>(std::move(*m));
    }
  }
  return parsed->emplace(std::string(path), std::move(map)).first->second.get();
}

}  // namespace quorva::isolate
