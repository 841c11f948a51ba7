// The external string resources handed to V8 (derived from V8 classes: compiled without RTTI, as
// V8 is).
#include "isolate/external_string.h"

#include <v8.h>

#include <memory>
#include <vector>

namespace quorva::isolate {

namespace {

class OneByteResource final : public v8::String::ExternalOneByteStringResource {
 public:
  explicit OneByteResource(std::shared_ptr<const std::vector<uint8_t>> buffer)
      : buffer_(std::move(buffer)) {}
  const char* data() const override { return reinterpret_cast<const char*>(buffer_->data()); }
  size_t length() const override { return buffer_->size(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buffer_;
};

class TwoByteResource final : public v8::String::ExternalStringResource {
 public:
  explicit TwoByteResource(std::shared_ptr<const std::vector<uint16_t>> buffer)
      : buffer_(std::move(buffer)) {}
  const uint16_t* data() const override { return buffer_->data(); }
  size_t length() const override { return buffer_->size(); }

 private:
  std::shared_ptr<const std::vector<uint16_t>> buffer_;
};

}  // namespace

// V8 takes the resource over when it makes the string (and disposes of it at once for an empty
// one); when it makes none, the resource, and with it the added reference, is ours to drop.
v8::MaybeLocal<v8::String> new_external_one_byte(
    v8::Isolate* isolate, std::shared_ptr<const std::vector<uint8_t>> latin1) {
  auto resource = std::make_unique<OneByteResource>(std::move(latin1));
  v8::MaybeLocal<v8::String> out = v8::String::NewExternalOneByte(isolate, resource.get());
  if (!out.IsEmpty()) resource.release();
  return out;
}

v8::MaybeLocal<v8::String> new_external_two_byte(
    v8::Isolate* isolate, std::shared_ptr<const std::vector<uint16_t>> utf16) {
  auto resource = std::make_unique<TwoByteResource>(std::move(utf16));
  v8::MaybeLocal<v8::String> out = v8::String::NewExternalTwoByte(isolate, resource.get());
  if (!out.IsEmpty()) resource.release();
  return out;
}

}  // namespace quorva::isolate
