#pragma once
// A value whose type a layer above the pool defines (a function's validated arguments and
// transaction, its outcome, the deployment services of a run): moved between the caller and the
// environment that runs the request without the pool looking inside.
#include <memory>
#include <typeinfo>
#include <utility>

#include "base/error/error.h"

namespace quorva::isolate {

class Payload {
 public:
  Payload() = default;
  Payload(Payload&&) noexcept = default;
  Payload& operator=(Payload&&) noexcept = default;

  template <typename T>
  static Payload of(T value) {
    Payload p;
    p.v_ = std::make_unique<Holder<std::decay_t<T>>>(std::move(value));
    return p;
  }

  bool has_value() const { return v_ != nullptr; }
  template <typename T>
  bool holds() const {
    return v_ && v_->type() == typeid(T);
  }
  // Null when it holds nothing or another type.
  template <typename T>
  T* get() {
    return holds<T>() ? &static_cast<Holder<T>*>(v_.get())->value : nullptr;
  }
  template <typename T>
  const T* get() const {
    return holds<T>() ? &static_cast<const Holder<T>*>(v_.get())->value : nullptr;
  }
  // Moves the value out; throws "payload of another type" when it holds something else.
  template <typename T>
  T take() {
    T* p = get<T>();
    if (p == nullptr) throw errors::Error("payload of another type");
    T out = std::move(*p);
    v_.reset();
    return out;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& type() const = 0;
  };
  template <typename T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    T value;
  };
  std::unique_ptr<Base> v_;
};

}  // namespace quorva::isolate
