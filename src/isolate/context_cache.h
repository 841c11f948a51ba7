#pragma once
// Each isolate worker's context cache: at most one V8 context kept beside the isolate, prepared
// while the worker is idle so that the next request does not wait for context creation.
//
// The cache holds nothing, a fresh context (made while the worker is idle, so that the next
// request does not wait for context creation), or a saved one: a context in which a query or
// mutation module has run, kept after a successful run with its module map and the reads its
// module made while it was initialised, so that the next request for the same module and
// component can run in it again once those reads are checked (by the query and mutation run).
//
// `CachedContexts` is the part the scheduler reads: the key of the context the worker keeps
// saved for reuse, if any, and whether a fresh context is made already. The worker changes it
// only together with its own state, so between requests it names exactly the saved context the
// worker holds.
#include <v8.h>

#include <memory>
#include <mutex>
#include <optional>

#include "common/components/component_id.h"
#include "isolate/module_map.h"
#include "isolate/payload.h"
#include "sync_types/module_path.h"

namespace quorva::isolate {

// What a saved context is kept under: the module and the component of the request that left it.
struct SavedContextKey {
  sync_types::CanonicalizedModulePath module_path;
  common::components::ComponentId component;
  friend bool operator==(const SavedContextKey&, const SavedContextKey&) = default;
};

// Shared between a worker and the scheduler; every read and change holds its lock, briefly.
class CachedContexts {
 public:
  static std::shared_ptr<CachedContexts> make() { return std::make_shared<CachedContexts>(); }

  // Whether this worker suits a request: `reuse_key` is the key of a query or mutation request
  // that allows context reuse (true exactly when the same key is held), none for any other
  // request (true exactly when no key is held, so that no saved context is wasted).
  bool can_serve_request(const std::optional<SavedContextKey>& reuse_key) const {
    std::lock_guard lock(mu_);
    if (reuse_key) return key_.has_value() && *key_ == *reuse_key;
    return !key_.has_value();
  }
  // Whether the worker suits the request (as `can_serve_request`) and has the context it would
  // run in ready: the saved one for a reuse key, an already made fresh one otherwise.
  struct Fit {
    bool suits = false;
    bool ready = false;
  };
  Fit fit_for(const std::optional<SavedContextKey>& reuse_key) const {
    std::lock_guard lock(mu_);
    if (reuse_key) {
      bool same = key_.has_value() && *key_ == *reuse_key;
      return Fit{same, same};
    }
    return Fit{!key_.has_value(), !key_.has_value() && fresh_ready_};
  }
  void set(std::optional<SavedContextKey> key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  void set_fresh_ready(bool ready) {
    std::lock_guard lock(mu_);
    fresh_ready_ = ready;
  }
  std::optional<SavedContextKey> key() const {
    std::lock_guard lock(mu_);
    return key_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<SavedContextKey> key_;
  bool fresh_ready_ = false;
};

// A saved context's parts, as `take_reused_context` gives them back. `read_set` is what the query
// and mutation run keeps to validate the context before reusing it.
struct ReusedContext {
  v8::Local<v8::Context> context;
  ModuleMap module_map;
  Payload read_set;
};

// Used only on the worker's thread. Dropped before its isolate.
class ContextCache {
 public:
  enum class Holds { Nothing, Fresh, Saved };

  ContextCache() : ContextCache(CachedContexts::make()) {}
  // A worker hands each of its isolates' caches the one shared part the scheduler knows it by.
  explicit ContextCache(std::shared_ptr<CachedContexts> shared) : shared_(std::move(shared)) {}
  // The shared part outlives the cache: it then names no context.
  ~ContextCache();
  ContextCache(const ContextCache&) = delete;
  ContextCache& operator=(const ContextCache&) = delete;

  // When the cache holds nothing: creates a context (timed by create_context_seconds) and keeps
  // it as the fresh one. Otherwise nothing (a saved context stays).
  void prepare(v8::Isolate* isolate);
  // Empties the cache and the shared key, and gives a context no module has run in: the prepared
  // one if there was one, else a new one. A saved context is dropped (trace event
  // "clobbered_saved_context"). Call inside a handle scope of `isolate`.
  v8::Local<v8::Context> get_or_create_fresh_context(v8::Isolate* isolate);
  // The saved context's parts when its key equals `key` (the cache and the shared key are
  // emptied); otherwise none, and nothing changes. Call inside a handle scope of `isolate`.
  std::optional<ReusedContext> take_reused_context(v8::Isolate* isolate,
                                                   const SavedContextKey& key);
  // Makes these the saved context, dropping what the cache held, and publishes the key.
  void save_context(v8::Isolate* isolate, SavedContextKey key, v8::Local<v8::Context> context,
                    ModuleMap module_map, Payload read_set);
  // Drops whatever the cache holds and empties the shared key.
  void clear();

  Holds holds() const {
    if (saved_) return Holds::Saved;
    return fresh_.IsEmpty() ? Holds::Nothing : Holds::Fresh;
  }
  bool holds_saved_context() const { return holds() == Holds::Saved; }
  const std::shared_ptr<CachedContexts>& cached_contexts() const { return shared_; }

 private:
  struct SavedContext {
    SavedContextKey key;
    v8::Global<v8::Context> context;
    ModuleMap module_map;
    Payload read_set;
  };
  static v8::Local<v8::Context> create_context(v8::Isolate* isolate);

  v8::Global<v8::Context> fresh_;
  std::optional<SavedContext> saved_;
  std::shared_ptr<CachedContexts> shared_;
};

}  // namespace quorva::isolate
