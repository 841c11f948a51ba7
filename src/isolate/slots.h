#pragma once
// Typed values kept with a V8 isolate, so that code holding only the `v8::Isolate*` (V8
// callbacks, host operations) can reach them: one value per type, stored in a table that sits in
// the isolate's data slot 0. Used only on the isolate's own thread. Values holding V8 handles
// must go before the isolate does: the owner calls `clear` before disposing of it.
#include <v8.h>

#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorva::isolate {

class IsolateSlots {
 public:
  // Installs an empty table on the isolate; the caller owns it and frees it after the isolate is
  // disposed.
  static std::unique_ptr<IsolateSlots> install(v8::Isolate* isolate) {
    auto slots = std::unique_ptr<IsolateSlots>(new IsolateSlots());
    isolate->SetData(kDataSlot, slots.get());
    return slots;
  }
  // The isolate's table; null for an isolate without one.
  static IsolateSlots* of(v8::Isolate* isolate) {
    return static_cast<IsolateSlots*>(isolate->GetData(kDataSlot));
  }

  template <typename T>
  T* get() {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return &static_cast<Holder<T>*>(it->second.get())->value;
  }
  // Stores `value`; false (and the old value replaced) when the type had one already.
  template <typename T>
  bool set(T value) {
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    it->second = std::make_unique<Holder<T>>(std::move(value));
    if (inserted) order_.push_back(it->first);
    return inserted;
  }
  template <typename T>
  std::optional<T> remove() {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return std::nullopt;
    std::optional<T> out(std::move(static_cast<Holder<T>*>(it->second.get())->value));
    values_.erase(it);
    std::erase(order_, std::type_index(typeid(T)));
    return out;
  }
  // Drops every value, the latest stored first.
  void clear() {
    while (!order_.empty()) {
      auto it = values_.find(order_.back());
      order_.pop_back();
      if (it == values_.end()) continue;
      // Taken out first: a value's destructor may look at the table.
      std::unique_ptr<HolderBase> value = std::move(it->second);
      values_.erase(it);
      value.reset();
    }
  }

  static constexpr uint32_t kDataSlot = 0;

 private:
  IsolateSlots() = default;
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <typename T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };
  std::unordered_map<std::type_index, std::unique_ptr<HolderBase>> values_;
  std::vector<std::type_index> order_;
};

}  // namespace quorva::isolate
