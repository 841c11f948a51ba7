#pragma once
// The error of a quantization encoding run: either it was told to stop, or it failed with a
// message.
#include <exception>
#include <string>

namespace quorva::quantization {

class EncodingError : public std::exception {
 public:
  static EncodingError stopped() { return EncodingError(true, "stopped"); }
  static EncodingError failed(std::string message) {
    return EncodingError(false, std::move(message));
  }
  bool is_stopped() const { return stopped_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  EncodingError(bool stopped, std::string message)
      : stopped_(stopped), message_(std::move(message)) {}
  bool stopped_;
  std::string message_;
};

}  // namespace quorva::quantization
