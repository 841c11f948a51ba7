#pragma once
// The one error value of the server.
//
// An `Error` is a stack of layers: the innermost is the root error object, and every context added
// later wraps the value in a new outer layer. Each layer holds an `ErrorObject`: a plain message, an
// `ErrorMetadata`, or any other typed object, retrievable by its type. The display form (`what()`,
// `display()`) is the outermost layer; the alternate form (`chain()`) is every layer from the outside
// in, followed by the causes the root reports about itself, joined by ": ".
//
// Errors are thrown as exceptions. Copying an `Error` copies its layers deeply, so a copy can be
// changed (for instance by rewriting a message in place) without touching the original.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorva::errors {

// A typed object that can stand in one layer of an `Error`.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The text this object shows as a layer.
  virtual std::string display() const = 0;
  // Causes that the object reports about itself, outermost first; shown by `Error::chain()` after
  // the layers but never searched by typed lookups.
  virtual std::vector<std::string> causes() const { return {}; }
  // A deep copy.
  virtual std::unique_ptr<ErrorObject> clone() const = 0;
};

// Convenience base that implements `clone()` by copy construction.
template <typename Derived>
class ErrorObjectBase : public ErrorObject {
 public:
  std::unique_ptr<ErrorObject> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// A layer that only holds a message.
class Message final : public ErrorObjectBase<Message> {
 public:
  explicit Message(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Error : public std::exception {
 public:
  // A root made of a plain message.
  explicit Error(std::string message);
  explicit Error(const char* message) : Error(std::string(message)) {}
  // A root made of a typed object.
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<ErrorObject, std::decay_t<T>>>>
  explicit Error(T&& root) {
    layers_.push_back(std::make_unique<std::decay_t<T>>(std::forward<T>(root)));
  }
  explicit Error(std::unique_ptr<ErrorObject> root);

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() override = default;

  // Adds an outer layer. Returns the error itself so calls chain:
  //   throw Error("io failed").context("while loading the index");
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<ErrorObject, std::decay_t<T>>>>
  Error& context(T&& object) & {
    push(std::make_unique<std::decay_t<T>>(std::forward<T>(object)));
    return *this;
  }
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<ErrorObject, std::decay_t<T>>>>
  Error&& context(T&& object) && {
    push(std::make_unique<std::decay_t<T>>(std::forward<T>(object)));
    return std::move(*this);
  }

  // The outermost layer's display.
  std::string display() const;
  // Every layer from the outside in, then the root's own causes, joined by ": ".
  std::string chain() const;
  const char* what() const noexcept override;

  // The first object of type T met from the outermost layer inwards, or null.
  template <typename T>
  const T* find() const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (auto* p = dynamic_cast<const T*>(it->get())) return p;
    }
    return nullptr;
  }
  template <typename T>
  T* find() {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (auto* p = dynamic_cast<T*>(it->get())) return p;
    }
    return nullptr;
  }
  template <typename T>
  bool is() const {
    return find<T>() != nullptr;
  }

  // Layers from the root (index 0) to the outermost.
  size_t layer_count() const { return layers_.size(); }
  const ErrorObject& layer(size_t i) const { return *layers_[i]; }
  const ErrorObject& root() const { return *layers_.front(); }
  const ErrorObject& outermost() const { return *layers_.back(); }

 private:
  void push(std::unique_ptr<ErrorObject> layer);

  std::vector<std::unique_ptr<ErrorObject>> layers_;
  mutable std::string what_cache_;
};

// Turns whatever was caught into an `Error`: an `Error` as it is, another std::exception as a
// plain message of its what(), anything else as "unknown exception". Call inside a catch block.
Error current_exception_as_error();

}  // namespace quorva::errors
