#include "isolate/converted_sources.h"

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace quorva::isolate {

namespace {

class ConvertedSources {
 public:
  V8ModuleSourcePtr get(const model::config::FullModuleSourcePtr& source) {
    const model::config::FullModuleSource* key = source.get();
    Shard& shard = shards_[std::hash<const void*>{}(key) % kShards];
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end() && same_owner(it->second.owner, source)) {
        return it->second.converted;
      }
    }
    // Converted outside the lock: two runs that miss together both convert, one result stays.
    auto converted = std::make_shared<const V8ModuleSource>(source->source, source->source_map);
    std::lock_guard lock(shard.mu);
    // Sources the module cache let go of: their entries go when another source comes in, so the
    // converted forms held here stay those of sources still loaded.
    std::erase_if(shard.entries, [](const auto& e) { return e.second.owner.expired(); });
    shard.entries.insert_or_assign(key, Entry{source, converted});
    return converted;
  }

 private:
  static bool same_owner(const std::weak_ptr<const model::config::FullModuleSource>& held,
                         const model::config::FullModuleSourcePtr& source) {
    return !held.expired() && !held.owner_before(source) && !source.owner_before(held);
  }

  static constexpr size_t kShards = 16;
  struct Entry {
    std::weak_ptr<const model::config::FullModuleSource> owner;
    V8ModuleSourcePtr converted;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<const model::config::FullModuleSource*, Entry> entries;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace

V8ModuleSourcePtr converted_module_source(const model::config::FullModuleSourcePtr& source) {
  static ConvertedSources* sources = new ConvertedSources();  // never destroyed: used at exit
  return sources->get(source);
}

}  // namespace quorva::isolate
