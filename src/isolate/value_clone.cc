#include "isolate/value_clone.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace quorva::isolate {

namespace {

class CloneSerializer final : public v8::ValueSerializer::Delegate {
 public:
  explicit CloneSerializer(v8::Isolate* isolate) : isolate_(isolate) {}

  void ThrowDataCloneError(v8::Local<v8::String> message) override {
    isolate_->ThrowException(v8::Exception::TypeError(message));
  }
  // Objects with internal fields (the runtime's own host objects) are not copied. (g++ 12 takes
  // the empty Maybe's unset value for a read of uninitialised memory.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
  v8::Maybe<bool> WriteHostObject(v8::Isolate* isolate, v8::Local<v8::Object>) override {
    isolate->ThrowException(v8::Exception::TypeError(
        v8::String::NewFromUtf8Literal(isolate, "Unsupported object type")));
    return v8::Nothing<bool>();
  }
  // Shared memory gets no id: it cannot be cloned.
  v8::Maybe<uint32_t> GetSharedArrayBufferId(v8::Isolate* isolate,
                                             v8::Local<v8::SharedArrayBuffer>) override {
    ThrowDataCloneError(
        v8::String::NewFromUtf8Literal(isolate, "#<SharedArrayBuffer> could not be cloned."));
    return v8::Nothing<uint32_t>();
  }
#pragma GCC diagnostic pop

 private:
  v8::Isolate* isolate_;
};

class CloneDeserializer final : public v8::ValueDeserializer::Delegate {
 public:
  v8::MaybeLocal<v8::Object> ReadHostObject(v8::Isolate* isolate) override {
    isolate->ThrowException(v8::Exception::Error(
        v8::String::NewFromUtf8Literal(isolate, "Failed to deserialize host object")));
    return {};
  }
};

// The serializer's buffer comes from its delegate's default allocator (realloc).
struct FreeBuffer {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

CloneResult clone_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                        v8::Local<v8::Value>* copy) {
  v8::Isolate* isolate = context->GetIsolate();
  std::unique_ptr<uint8_t, FreeBuffer> bytes;
  size_t size = 0;
  {
    v8::TryCatch try_catch(isolate);
    CloneSerializer delegate(isolate);
    v8::ValueSerializer serializer(isolate, &delegate);
    serializer.WriteHeader();
    const bool written = serializer.WriteValue(context, value).IsJust();
    if (try_catch.HasCaught() || try_catch.HasTerminated()) {
      if (!try_catch.HasTerminated()) try_catch.ReThrow();
      return CloneResult::Threw;
    }
    if (!written) return CloneResult::SerializeFailed;
    std::pair<uint8_t*, size_t> released = serializer.Release();
    bytes.reset(released.first);
    size = released.second;
  }
  v8::TryCatch try_catch(isolate);
  CloneDeserializer delegate;
  v8::ValueDeserializer deserializer(isolate, bytes.get(), size, &delegate);
  bool read = false;
  if (deserializer.ReadHeader(context).IsJust())
    read = deserializer.ReadValue(context).ToLocal(copy);
  if (try_catch.HasTerminated()) return CloneResult::Threw;
  return read ? CloneResult::Copied : CloneResult::DeserializeFailed;
}

}  // namespace quorva::isolate
