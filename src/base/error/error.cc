#include "base/error/error.h"

#include <exception>

namespace quorva::errors {

Error::Error(std::string message) { layers_.push_back(std::make_unique<Message>(std::move(message))); }

Error::Error(std::unique_ptr<ErrorObject> root) { layers_.push_back(std::move(root)); }

Error::Error(const Error& other) : std::exception(other) {
  layers_.reserve(other.layers_.size());
  for (const auto& layer : other.layers_) layers_.push_back(layer->clone());
}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    std::vector<std::unique_ptr<ErrorObject>> copy;
    copy.reserve(other.layers_.size());
    for (const auto& layer : other.layers_) copy.push_back(layer->clone());
    layers_ = std::move(copy);
    what_cache_.clear();
  }
  return *this;
}

void Error::push(std::unique_ptr<ErrorObject> layer) { layers_.push_back(std::move(layer)); }

Error& Error::context(std::string message) & {
  push(std::make_unique<Message>(std::move(message)));
  return *this;
}

Error&& Error::context(std::string message) && {
  push(std::make_unique<Message>(std::move(message)));
  return std::move(*this);
}

std::string Error::display() const { return layers_.back()->display(); }

std::string Error::chain() const {
  std::string out;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += (*it)->display();
  }
  for (const auto& cause : layers_.front()->causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

const char* Error::what() const noexcept {
  try {
    what_cache_ = display();
    return what_cache_.c_str();
  } catch (...) {
    return "error";
  }
}

Error current_exception_as_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(std::string(e.what()));
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace quorva::errors
