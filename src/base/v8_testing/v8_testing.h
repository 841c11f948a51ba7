#pragma once
// V8 in test executables. Including this header sets the V8 platform up once for the whole
// executable (a GoogleTest environment) and tears it down after the last test; `TestIsolate` is
// an isolate with its own array buffer allocator, disposed with it.
#include <libplatform/libplatform.h>
#include <v8.h>

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

namespace quorva::v8_testing {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    v8::V8::InitializeICU();
    platform_ = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform_.get());
    v8::V8::Initialize();
  }
  void TearDown() override {
    v8::V8::Dispose();
    v8::V8::DisposePlatform();
  }

 private:
  std::unique_ptr<v8::Platform> platform_;
};

inline ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

class TestIsolate {
 public:
  // `heap_limit_bytes` 0: V8's default heap limits.
  explicit TestIsolate(size_t heap_limit_bytes = 0)
      : allocator_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()) {
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator_.get();
    if (heap_limit_bytes != 0) params.constraints.ConfigureDefaultsFromHeapSize(0, heap_limit_bytes);
    isolate_ = v8::Isolate::New(params);
  }
  ~TestIsolate() { isolate_->Dispose(); }
  TestIsolate(const TestIsolate&) = delete;
  TestIsolate& operator=(const TestIsolate&) = delete;

  v8::Isolate* get() const noexcept { return isolate_; }
  v8::Isolate* operator->() const noexcept { return isolate_; }

 private:
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_;
};

}  // namespace quorva::v8_testing
