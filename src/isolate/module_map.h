#pragma once
// The modules of one context and the sources they were compiled from.
//
// `V8ModuleSource` is a module text converted once into a layout V8 reads directly (Latin-1 when
// every character is below U+0100, UTF-16 otherwise) in a shared immutable buffer, so that the
// function runner's module cache can hand one source to any number of isolates, each seeing it
// as an external string without a copy. The buffers are shared across threads (atomic reference
// counts) and never written after they are made.
//
// `ModuleMap`, `PendingDynamicImports` and `PendingUnhandledPromiseRejections` are per-context
// records (kept in the context's slots, `context_slots.h`), made when a request scope opens on a
// context and used only on the isolate's thread.
#include <v8.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "model/modules/modules.h"

namespace quorva::isolate {

// A module text in one of V8's two string layouts.
class V8ExternalString {
 public:
  enum class Kind : uint8_t { OneByte, TwoByte };

  static V8ExternalString one_byte(std::shared_ptr<const std::vector<uint8_t>> latin1);
  static V8ExternalString two_byte(std::shared_ptr<const std::vector<uint16_t>> utf16);

  Kind kind() const { return kind_; }
  // In code units.
  size_t length() const;
  // Code units times their width.
  size_t byte_size() const { return kind_ == Kind::OneByte ? length() : 2 * length(); }

  // A V8 string over the shared buffer (no copy); the string holds a reference to the buffer
  // until V8 frees it. Empty when V8 refuses.
  v8::MaybeLocal<v8::String> create_v8_string(v8::Isolate* isolate) const;

  // How many holders share the buffer (this one included); for tests.
  long use_count() const;

 private:
  V8ExternalString() = default;
  Kind kind_ = Kind::OneByte;
  std::shared_ptr<const std::vector<uint8_t>> one_byte_;
  std::shared_ptr<const std::vector<uint16_t>> two_byte_;
};

class V8ModuleSource {
 public:
  // Decodes the UTF-8 text once (invalid sequences become U+FFFD); the source map is kept as
  // it is.
  V8ModuleSource(const model::modules::ModuleSource& source, std::optional<std::string> source_map);
  V8ModuleSource(std::string_view utf8, std::optional<std::string> source_map);

  const V8ExternalString& source() const { return source_; }
  const std::optional<std::string>& source_map() const { return source_map_; }
  // The source's code units, doubled for a two-byte source, plus the source map's bytes; the
  // measure of the module source cache. An overflowing sum ends the process.
  size_t size() const;

 private:
  V8ExternalString source_;
  std::optional<std::string> source_map_;
};
using V8ModuleSourcePtr = std::shared_ptr<const V8ModuleSource>;

using CodeCacheBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Whether a compiled-code cache comes with a module source, and where a new one goes.
class ModuleCodeCacheResult {
 public:
  // A cache stored earlier for the module: compiled consuming it.
  struct Cached {
    CodeCacheBytes bytes;
  };
  // None yet: the cache made after compiling is handed to `store` (called at most once).
  struct Uncached {
    std::function<void(CodeCacheBytes)> store;
  };

  static ModuleCodeCacheResult cached(CodeCacheBytes bytes) {
    return ModuleCodeCacheResult(Cached{std::move(bytes)});
  }
  static ModuleCodeCacheResult uncached(std::function<void(CodeCacheBytes)> store) {
    return ModuleCodeCacheResult(Uncached{std::move(store)});
  }
  // Uncached, dropping what it is given: every source that does not come from the module loader.
  static ModuleCodeCacheResult noop() {
    return uncached([](CodeCacheBytes) {});
  }

  bool is_cached() const { return std::holds_alternative<Cached>(v_); }
  const Cached* as_cached() const { return std::get_if<Cached>(&v_); }
  Uncached* as_uncached() { return std::get_if<Uncached>(&v_); }

 private:
  explicit ModuleCodeCacheResult(std::variant<Cached, Uncached> v) : v_(std::move(v)) {}
  std::variant<Cached, Uncached> v_;
};

using ModuleId = size_t;

struct ModuleInfo {
  // The module's URL.
  std::string name;
  v8::Global<v8::Module> handle;
  V8ModuleSourcePtr source;
  // Compiled from a code cache that V8 accepted.
  bool code_cache_consumed = false;
};

class ModuleMap {
 public:
  ModuleMap() = default;
  ModuleMap(ModuleMap&&) noexcept = default;
  ModuleMap& operator=(ModuleMap&&) noexcept = default;

  // Records a compiled module under the next id (the number of modules before it) and adds its
  // source size. Does not look for an entry of the same name: callers ask `get_by_name` first.
  ModuleId register_module(std::string name, v8::Isolate* isolate, v8::Local<v8::Module> module,
                           V8ModuleSourcePtr source, bool code_cache_consumed = false);

  std::optional<ModuleId> get_by_name(std::string_view name) const;
  v8::MaybeLocal<v8::Module> handle_by_id(v8::Isolate* isolate, ModuleId id) const;
  std::optional<std::string> name_by_handle(v8::Local<v8::Module> module) const;
  const ModuleInfo* info(ModuleId id) const {
    return id < modules_.size() ? &modules_[id] : nullptr;
  }
  // The module's source, by URL; null when the URL is not registered.
  const V8ModuleSource* source_by_name(std::string_view name) const;

  size_t module_count() const { return modules_.size(); }
  // The registered sources' sizes (`V8ModuleSource::size`), summed.
  uint64_t total_source_size() const { return total_source_size_; }

 private:
  std::vector<ModuleInfo> modules_;
  std::unordered_map<std::string, ModuleId> by_name_;
  // By V8's identity hash; the handle itself decides among equal hashes.
  std::unordered_multimap<int, ModuleId> by_hash_;
  uint64_t total_source_size_ = 0;
};

// Dynamic `import()`s of the context waiting for the environment to load them.
class PendingDynamicImports {
 public:
  struct Import {
    std::string url;
    v8::Global<v8::Promise::Resolver> resolver;
  };
  explicit PendingDynamicImports(bool allow_dynamic_imports) : allowed_(allow_dynamic_imports) {}
  PendingDynamicImports(PendingDynamicImports&&) noexcept = default;
  PendingDynamicImports& operator=(PendingDynamicImports&&) noexcept = default;

  bool allowed() const { return allowed_; }
  void push(std::string url, v8::Isolate* isolate, v8::Local<v8::Promise::Resolver> resolver);
  // Every queued import in arrival order; the queue is left empty.
  std::vector<Import> take() { return std::exchange(imports_, {}); }
  size_t size() const { return imports_.size(); }

 private:
  bool allowed_;
  std::vector<Import> imports_;
};

// Promises rejected without a handler so far, with their rejection values.
class PendingUnhandledPromiseRejections {
 public:
  PendingUnhandledPromiseRejections() = default;
  PendingUnhandledPromiseRejections(PendingUnhandledPromiseRejections&&) noexcept = default;
  PendingUnhandledPromiseRejections& operator=(PendingUnhandledPromiseRejections&&) noexcept =
      default;

  // Records (or, for a promise already recorded, updates) a rejection without a handler.
  void add(v8::Isolate* isolate, v8::Local<v8::Promise> promise, v8::Local<v8::Value> reason);
  // A handler was added later: true when the promise was recorded.
  bool remove(v8::Isolate* isolate, v8::Local<v8::Promise> promise);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  struct Entry {
    v8::Global<v8::Promise> promise;
    v8::Global<v8::Value> reason;
  };
  // The recorded rejections in the order they were recorded; the table is left empty.
  std::vector<Entry> take() { return std::exchange(entries_, {}); }

 private:
  // Few at a time: a list searched by handle.
  std::vector<Entry> entries_;
};

}  // namespace quorva::isolate
