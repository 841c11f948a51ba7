#pragma once
// A request scope on a real pool isolate, for tests and benchmarks: a small environment whose
// system calls answer by name, and a harness that runs scripts in the scope's context and reports
// what they gave, threw, or how the request was terminated.
#include <v8.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error_metadata.h"
#include "isolate/host_errors.h"
#include "isolate/isolate.h"
#include "isolate/request_scope.h"
#include "isolate/testing/script_environment.h"
#include "isolate/v8_init.h"

namespace quorva::isolate::testing {

// What the environment was asked, shared with the test.
struct EnvLog {
  std::vector<std::string> async_syscalls;
  std::vector<v8::Global<v8::Promise::Resolver>> resolvers;
  std::vector<SleepRequest> sleeps;
  // Every async op request, held (with the channels it reads) until the test drops it.
  std::vector<AsyncOpRequest> requests;
  uint8_t next_stream_byte = 0;
  std::vector<std::string> traces;
  // The console lines, each with its level.
  std::vector<std::pair<events::log_lines::LogLevel, std::vector<std::string>>> lines;
  // The run's generator and performance clock.
  chacha::ChaCha12Rng rng{std::array<uint8_t, 32>{7}};
  runtime::Duration elapsed{};
  runtime::UnixTimestamp time_origin = runtime::UnixTimestamp::from_parts(1000, 123'456'789);
  // The deployment's variables and tables.
  std::map<std::string, std::string, std::less<>> environment_variables;
  value::TableMapping table_mapping;
  // When set, cryptographic randomness comes from this runtime's generator, as in an action;
  // otherwise it is refused, as in a query.
  runtime::RuntimePtr crypto_rng_source;
};

class TestEnv final : public JsEnvironment {
 public:
  explicit TestEnv(std::shared_ptr<EnvLog> log) : log_(std::move(log)) {}

  // "echo" gives its arguments back; the other names fail as their name says.
  json::Value syscall(std::string_view name, json::Value args) override {
    using errors::ErrorMetadata;
    if (name == "echo") return args;
    if (name == "user") throw errors::Error(ErrorMetadata::bad_request("Nope", "user facing"));
    if (name == "user_empty") throw errors::Error(ErrorMetadata::bad_request("Nope", ""));
    if (name == "not_found") throw errors::Error(ErrorMetadata::not_found("Gone", "no such thing"));
    if (name == "type") throw errors::Error(JsException::type_error("bad type"));
    if (name == "uncatchable")
      throw errors::Error(UncatchableDeveloperError(errors::JsError("dev error")));
    throw errors::Error(
        ErrorMetadata::bad_request("UnknownOperation", "Unknown operation " + std::string(name)));
  }
  void start_async_syscall(std::string name, json::Value,
                           v8::Global<v8::Promise::Resolver> resolver) override {
    log_->async_syscalls.push_back(std::move(name));
    log_->resolvers.push_back(std::move(resolver));
  }
  void start_async_op(AsyncOpRequest request, v8::Global<v8::Promise::Resolver> resolver) override {
    if (const auto* sleep = std::get_if<SleepRequest>(&request.v)) log_->sleeps.push_back(*sleep);
    log_->requests.push_back(std::move(request));
    log_->resolvers.push_back(std::move(resolver));
  }
  std::array<uint8_t, 16> stream_id_bytes() override {
    std::array<uint8_t, 16> bytes{};
    bytes.fill(0xFF);
    bytes[15] = log_->next_stream_byte++;
    return bytes;
  }
  runtime::UnixTimestamp unix_timestamp() override {
    return runtime::UnixTimestamp::from_parts(1000, 900'000'000);
  }
  void trace(events::log_lines::LogLevel level, std::vector<std::string> messages) override {
    log_->lines.emplace_back(level, messages);
    for (auto& m : messages) log_->traces.push_back(std::move(m));
  }
  chacha::ChaCha12Rng& rng() override { return log_->rng; }
  runtime::Duration performance_elapsed() override { return log_->elapsed; }
  runtime::UnixTimestamp performance_time_origin() override { return log_->time_origin; }
  std::optional<std::string> environment_variable(std::string_view name) override {
    auto it = log_->environment_variables.find(name);
    if (it == log_->environment_variables.end()) return std::nullopt;
    return it->second;
  }
  TableMappings table_mappings() override {
    return TableMappings{log_->table_mapping.namespace_view(value::TableNamespace::global()),
                         std::make_shared<common::virtual_system_mapping::VirtualSystemMapping>()};
  }
  std::unique_ptr<runtime::Rng> crypto_rng() override {
    if (log_->crypto_rng_source) return log_->crypto_rng_source->rng();
    throw errors::Error(
        errors::ErrorMetadata::bad_request("NoCryptoRngInTests", "no cryptographic randomness"));
  }
  UserModuleSource lookup_user_module(std::string_view module_path) override {
    throw errors::Error("no user module " + std::string(module_path));
  }

 private:
  std::shared_ptr<EnvLog> log_;
};

// One isolate, one entered context and a request scope on it.
class ScopeHarness {
 public:
  struct Result {
    std::string text;  // the value, or "threw: {exception}"
    bool terminated = false;
  };

  explicit ScopeHarness(bool allow_dynamic_imports = false)
      : v8_ready_((initialize_v8(), true)),
        isolate_(Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make())),
        handle_scope_(isolate_->v8_isolate()),
        context_(v8::Context::New(isolate_->v8_isolate())),
        context_scope_(context_) {
    handle_.emplace(isolate_->handle());
    context_id_ = handle_->push_context(false);
    scope_.emplace(RequestScope<TestEnv>::open(context_, isolate_->handle(),
                                               RequestState<TestEnv>(rt_, TestEnv(log)),
                                               allow_dynamic_imports));
  }
  ~ScopeHarness() { scope_.reset(); }

  v8::Isolate* v8() const { return isolate_->v8_isolate(); }
  v8::Local<v8::Context> context() const { return context_; }
  RequestScope<TestEnv>& scope() { return *scope_; }
  RequestState<TestEnv>& state() { return scope_->state(); }
  void end_scope() { scope_.reset(); }

  // Runs `source` as a classic script named `name`, then the microtasks.
  Result run(const std::string& source, const std::string& name = "quorva:/app.js") {
    v8::HandleScope scope(v8());
    v8::TryCatch try_catch(v8());
    v8::ScriptOrigin origin(v8(), v8::String::NewFromUtf8(v8(), name.c_str()).ToLocalChecked());
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> value;
    Result out;
    auto text = v8::String::NewFromUtf8(v8(), source.c_str()).ToLocalChecked();
    if (v8::Script::Compile(context_, text, &origin).ToLocal(&script) &&
        script->Run(context_).ToLocal(&value)) {
      v8()->PerformMicrotaskCheckpoint();
      // A promise job can end the run; the value then has no text either.
      v8::String::Utf8Value utf8(v8(), value);
      if (*utf8 != nullptr) out.text = *utf8;
      out.terminated = try_catch.HasTerminated();
    } else if (try_catch.HasTerminated()) {
      out.terminated = true;
    } else {
      out.text = std::string("threw: ") + *v8::String::Utf8Value(v8(), try_catch.Exception());
    }
    return out;
  }
  std::string eval(const std::string& source) { return run(source).text; }

  // The developer error a context-level termination left, collected from the handle.
  std::optional<errors::JsError> developer_error() { return handle_->pop_context(context_id_); }
  // The system error an isolate-level termination left: its display text.
  std::string system_error() {
    try {
      (void)handle_->take_termination_error("test");
    } catch (const errors::Error& e) {
      return e.display();
    }
    return "";
  }

 private:
  std::shared_ptr<runtime::ProdRuntime> rt_ = prod_runtime();
  bool v8_ready_;
  std::unique_ptr<Isolate> isolate_;
  v8::HandleScope handle_scope_;
  v8::Local<v8::Context> context_;
  v8::Context::Scope context_scope_;
  std::optional<ExecutionHandle> handle_;
  uint64_t context_id_ = 0;
  std::optional<RequestScope<TestEnv>> scope_;

 public:
  // Goes before the isolate: it holds the environment's promise resolvers.
  std::shared_ptr<EnvLog> log = std::make_shared<EnvLog>();
};

}  // namespace quorva::isolate::testing
