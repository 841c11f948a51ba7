#pragma once
// Per-context records: values that belong to one V8 context (the running request's state, the
// context's module map, its pending rejections and dynamic imports) kept outside V8.
//
// A context carries only its identity marker (`ContextId`), in a small table hung off its
// embedder data field 1 and freed when V8 collects the context. The isolate owns one
// `PerContext<T>` per record type, in its typed slots (`IsolateSlots`), which maps a context's
// identity to that context's `T`. A record's key keeps its marker alive, so the address of a
// marker is never reused for another context while a record keyed by it exists.
//
// Everything here runs on the isolate's own thread; nothing is locked.
#include <v8.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error/panic.h"
#include "isolate/slots.h"

namespace quorva::isolate {

// The identity of one context: equal only to copies of itself.
class ContextId {
 public:
  // The context's identity, made and stored on first use; the same one on every later call.
  // The isolate must carry its `IsolateSlots`.
  static ContextId of(v8::Local<v8::Context> context);

  friend bool operator==(const ContextId& a, const ContextId& b) { return a.marker_ == b.marker_; }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(marker_.get()); }

 private:
  struct Marker {
    char byte = 0;
  };
  explicit ContextId(std::shared_ptr<const Marker> marker) : marker_(std::move(marker)) {}
  std::shared_ptr<const Marker> marker_;
  friend class ContextSlotTables;
};

// The isolate's record of every context that carries a marker: each table is freed when V8
// collects its context, the rest when the isolate's slots are cleared (before the isolate is
// disposed, as their weak handles require).
class ContextSlotTables {
 public:
  ContextSlotTables() = default;
  ContextSlotTables(ContextSlotTables&& o) noexcept : tables_(std::move(o.tables_)) {
    o.tables_.clear();
  }
  ContextSlotTables& operator=(ContextSlotTables&&) = delete;
  ~ContextSlotTables();

  struct Table {
    std::shared_ptr<const ContextId::Marker> marker;
    v8::Global<v8::Context> weak;
    ContextSlotTables* owner = nullptr;
  };
  ContextId id_of(v8::Local<v8::Context> context);
  size_t live_tables() const { return tables_.size(); }

 private:
  static void on_context_collected(const v8::WeakCallbackInfo<Table>& info);
  std::unordered_set<Table*> tables_;
};

struct ContextIdHash {
  size_t operator()(const ContextId& id) const noexcept {
    return std::hash<uintptr_t>()(id.address() ^ seed);
  }
  uintptr_t seed = 0;
};

// One record of type T per context. Owns its records.
template <typename T>
class PerContext {
 public:
  PerContext() : map_(8, ContextIdHash{static_cast<uintptr_t>(std::random_device()())}) {}

  T* get(v8::Local<v8::Context> context) {
    auto it = map_.find(ContextId::of(context));
    return it == map_.end() ? nullptr : &it->second;
  }
  // Stores `value`; false (the old record dropped) when the context had one.
  bool set(v8::Local<v8::Context> context, T value) {
    auto [it, inserted] = map_.insert_or_assign(ContextId::of(context), std::move(value));
    return inserted;
  }
  std::optional<T> remove(v8::Local<v8::Context> context) {
    auto it = map_.find(ContextId::of(context));
    if (it == map_.end()) return std::nullopt;
    std::optional<T> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<ContextId, T, ContextIdHash> map_;
};

namespace detail {
inline IsolateSlots& slots_of(v8::Isolate* isolate) {
  IsolateSlots* slots = IsolateSlots::of(isolate);
  QUORVA_CHECK(slots != nullptr, "isolate without its slot table");
  return *slots;
}
}  // namespace detail

// The context's T, or null (also when the isolate never stored a T: no table is made).
template <typename T>
T* get_context_slot(v8::Local<v8::Context> context) {
  PerContext<T>* table = detail::slots_of(context->GetIsolate()).get<PerContext<T>>();
  return table == nullptr ? nullptr : table->get(context);
}

template <typename T>
T* get_context_slot_mut(v8::Local<v8::Context> context) {
  return get_context_slot<T>(context);
}

// Stores `value` as the context's T, making the isolate's table on first use; true when the
// context held no T before (an earlier one is dropped).
template <typename T>
bool set_context_slot(v8::Local<v8::Context> context, T value) {
  IsolateSlots& slots = detail::slots_of(context->GetIsolate());
  if (PerContext<T>* table = slots.get<PerContext<T>>())
    return table->set(context, std::move(value));
  PerContext<T> table;
  table.set(context, std::move(value));
  QUORVA_CHECK(slots.set<PerContext<T>>(std::move(table)),
               "assertion failed: isolate.set_slot(slot)");
  return true;
}

template <typename T>
std::optional<T> remove_context_slot(v8::Local<v8::Context> context) {
  PerContext<T>* table = detail::slots_of(context->GetIsolate()).get<PerContext<T>>();
  if (table == nullptr) return std::nullopt;
  return table->remove(context);
}

}  // namespace quorva::isolate
