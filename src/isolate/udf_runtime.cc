#include "isolate/udf_runtime.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "isolate/module_origin.h"
#include "isolate/slots.h"
#include "isolate/system_modules.h"

namespace quorva::isolate::udf_runtime {

namespace {

// The snapshot bytes: written once by `initialize`, then only read, by every isolate.
std::vector<char>* g_snapshot = nullptr;
v8::StartupData g_startup_data{nullptr, 0};
std::atomic<bool> g_initialized{false};

// Indexes of the templates in the snapshot's isolate data, in the order they are added.
constexpr size_t kCryptoKeyTemplateIndex = 0;
constexpr size_t kTextDecoderTemplateIndex = 1;

// The engine keeps one embedder value per context that follows `then` and `await`; the runtime's
// `AsyncLocalStorage` stores its state there through these two.
void get_continuation_preserved_embedder_data(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  info.GetReturnValue().Set(context->GetContinuationPreservedEmbedderData());
}

void set_continuation_preserved_embedder_data(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  context->SetContinuationPreservedEmbedderData(info[0]);
}

// The same list when the snapshot is made and for every isolate made from it.
const intptr_t kExternalReferences[] = {
    reinterpret_cast<intptr_t>(&illegal_constructor),
    reinterpret_cast<intptr_t>(&get_continuation_preserved_embedder_data),
    reinterpret_cast<intptr_t>(&set_continuation_preserved_embedder_data),
    0,
};

v8::Local<v8::String> name(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(text.data()),
                                    v8::NewStringType::kInternalized, static_cast<int>(text.size()))
      .ToLocalChecked();
}

[[noreturn]] void setup_failed(std::string_view message) {
  QUORVA_PANIC(fmt::format("failed to run setup module: {}", message));
}

v8::MaybeLocal<v8::Module> noop_resolve_module(v8::Local<v8::Context>, v8::Local<v8::String>,
                                               v8::Local<v8::FixedArray>, v8::Local<v8::Module>) {
  return {};
}

std::string_view promise_state_name(v8::Promise::PromiseState state) {
  switch (state) {
    case v8::Promise::kPending:
      return "Pending";
    case v8::Promise::kFulfilled:
      return "Fulfilled";
    case v8::Promise::kRejected:
      return "Rejected";
  }
  return "Unknown";
}

// Compiles, instantiates and evaluates the runtime module in `context`, then calls its `setup`
// with the global object. The module leaves `setup` on a temporary global (deleted here): its
// namespace object would not survive the snapshot's serialisation.
void run_setup_module(v8::Isolate* isolate, v8::Local<v8::Context> context,
                      const std::string* code_cache = nullptr) {
  constexpr std::string_view kUrl = "quorva:/_system/setup.js";
  std::optional<SystemModule> setup = system_udf_file("setup.js");
  if (!setup) setup_failed("Setup module not found");
  v8::Local<v8::String> name_str;
  if (!v8::String::NewFromUtf8(isolate, kUrl.data(), v8::NewStringType::kNormal,
                               static_cast<int>(kUrl.size()))
           .ToLocal(&name_str)) {
    setup_failed("Failed to create name_str");
  }
  v8::Local<v8::String> source_str;
  if (!v8::String::NewFromUtf8(isolate, setup->source.data(), v8::NewStringType::kNormal,
                               static_cast<int>(setup->source.size()))
           .ToLocal(&source_str)) {
    setup_failed("Failed to create source_str");
  }
  v8::ScriptOrigin origin = module_origin(isolate, name_str);
  auto* cached = code_cache == nullptr ? nullptr
                                       : new v8::ScriptCompiler::CachedData(
                                             reinterpret_cast<const uint8_t*>(code_cache->data()),
                                             static_cast<int>(code_cache->size()));
  v8::ScriptCompiler::Source source(source_str, origin, cached);
  v8::Local<v8::Module> module;
  if (!v8::ScriptCompiler::CompileModule(isolate, &source,
                                         cached == nullptr ? v8::ScriptCompiler::kNoCompileOptions
                                                           : v8::ScriptCompiler::kConsumeCodeCache)
           .ToLocal(&module)) {
    setup_failed("Failed to compile setup module");
  }
  v8::Maybe<bool> instantiated = module->InstantiateModule(context, noop_resolve_module);
  if (instantiated.IsNothing() || !instantiated.FromJust()) {
    setup_failed("Failed to instantiate setup module");
  }
  v8::Local<v8::Value> result;
  if (!module->Evaluate(context).ToLocal(&result)) setup_failed("evaluate returned None");
  if (module->GetStatus() != v8::Module::kEvaluated) {
    setup_failed(fmt::format("Evaluating setup module failed with status {}",
                             module_status_name(module->GetStatus())));
  }
  if (!result->IsPromise()) setup_failed("Setup module didn't evaluate to a promise");
  v8::Local<v8::Promise> promise = result.As<v8::Promise>();
  if (promise->State() != v8::Promise::kFulfilled) {
    setup_failed(fmt::format("Setup module promise failed with state {}",
                             promise_state_name(promise->State())));
  }
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::String> setup_key = name(isolate, "__quorvaSetup");
  v8::Local<v8::Value> setup_fn;
  if (!global->Get(context, setup_key).ToLocal(&setup_fn) || !setup_fn->IsFunction()) {
    setup_failed("Missing setup function");
  }
  if (global->Delete(context, setup_key).IsNothing()) setup_failed("Missing setup function");
  v8::Local<v8::Value> args[] = {global};
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> ignored;
  if (!setup_fn.As<v8::Function>()->Call(context, global, 1, args).ToLocal(&ignored)) {
    std::string detail;
    if (try_catch.HasCaught()) {
      v8::String::Utf8Value text(isolate, try_catch.Exception());
      if (*text != nullptr) detail = fmt::format(": {}", *text);
    }
    setup_failed(fmt::format("calling setup failed{}", detail));
  }
}

v8::Local<v8::FunctionTemplate> class_template(v8::Isolate* isolate, std::string_view class_name) {
  v8::Local<v8::FunctionTemplate> t =
      v8::FunctionTemplate::New(isolate, illegal_constructor, v8::Local<v8::Value>(),
                                v8::Local<v8::Signature>(), 0, v8::ConstructorBehavior::kAllow);
  t->SetClassName(name(isolate, class_name));
  t->InstanceTemplate()->SetInternalFieldCount(1);
  return t;
}

void set_or_fail(v8::Local<v8::Context> context, v8::Local<v8::Object> target,
                 v8::Local<v8::Value> key, v8::Local<v8::Value> value, std::string_view what) {
  v8::Maybe<bool> done = target->Set(context, key, value);
  if (done.IsNothing() || !done.FromJust()) QUORVA_PANIC(fmt::format("set {}", what));
}

void native_function(v8::Isolate* isolate, v8::Local<v8::Context> context,
                     v8::Local<v8::Object> target, std::string_view key,
                     v8::FunctionCallback callback, std::string_view missing) {
  v8::Local<v8::Function> fn;
  if (!v8::FunctionTemplate::New(isolate, callback)->GetFunction(context).ToLocal(&fn)) {
    QUORVA_PANIC(missing);
  }
  set_or_fail(context, target, name(isolate, key), fn, key);
}

struct RuntimeTemplates {
  v8::Local<v8::FunctionTemplate> crypto_key;
  v8::Local<v8::FunctionTemplate> text_decoder;
};

RuntimeTemplates make_templates(v8::Isolate* isolate) {
  v8::Local<v8::FunctionTemplate> crypto_key = class_template(isolate, "CryptoKey");
  crypto_key->PrototypeTemplate()->Set(v8::Symbol::GetToStringTag(isolate),
                                       name(isolate, "CryptoKey"), v8::DontEnum);
  return RuntimeTemplates{crypto_key, class_template(isolate, "TextDecoder")};
}

// Everything the snapshot's default context holds, made in `context` (entered).
void install_runtime(v8::Isolate* isolate, v8::Local<v8::Context> context,
                     const RuntimeTemplates& templates, const std::string* code_cache) {
  v8::Local<v8::FunctionTemplate> crypto_key = templates.crypto_key;
  {
    v8::Local<v8::Object> global = context->Global();
    v8::Local<v8::Object> quorva = v8::Object::New(isolate);
    set_or_fail(context, global, name(isolate, "Quorva"), quorva, "Quorva");
    // This engine's extras binding lacks the two accessors: they are native here.
    native_function(isolate, context, quorva, "getContinuationPreservedEmbedderData",
                    get_continuation_preserved_embedder_data,
                    "Missing getContinuationPreservedEmbedderData extras binding");
    native_function(isolate, context, quorva, "setContinuationPreservedEmbedderData",
                    set_continuation_preserved_embedder_data,
                    "Missing setContinuationPreservedEmbedderData extras binding");
    v8::Local<v8::Function> crypto_key_fn;
    if (!crypto_key->GetFunction(context).ToLocal(&crypto_key_fn))
      QUORVA_PANIC("instantiate CryptoKey");
    set_or_fail(context, global, name(isolate, "CryptoKey"), crypto_key_fn, "CryptoKey");
    run_setup_module(isolate, context, code_cache);
  }
}

std::vector<char> build_snapshot() {
  v8::SnapshotCreator creator(kExternalReferences);
  v8::Isolate* isolate = creator.GetIsolate();
  {
    v8::HandleScope handle_scope(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    RuntimeTemplates templates = make_templates(isolate);
    // Isolate data: an object's internal field cannot hold a template in this engine.
    QUORVA_CHECK(creator.AddData(templates.crypto_key) == kCryptoKeyTemplateIndex,
                 "snapshot data index");
    QUORVA_CHECK(creator.AddData(templates.text_decoder) == kTextDecoderTemplateIndex,
                 "snapshot data index");
    v8::Context::Scope context_scope(context);
    install_runtime(isolate, context, templates, nullptr);
    creator.SetDefaultContext(context);
  }
  v8::StartupData blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  if (blob.data == nullptr) QUORVA_PANIC("Failed to create snapshot");
  std::vector<char> out(blob.data, blob.data + blob.raw_size);
  delete[] blob.data;
  return out;
}

// The templates read from the snapshot, once per isolate.
struct SnapshotTemplates {
  v8::Global<v8::FunctionTemplate> crypto_key;
  v8::Global<v8::FunctionTemplate> text_decoder;
};

SnapshotTemplates& snapshot_templates(v8::Isolate* isolate) {
  IsolateSlots* slots = IsolateSlots::of(isolate);
  QUORVA_CHECK(slots != nullptr, "isolate without its slot table");
  if (SnapshotTemplates* t = slots->get<SnapshotTemplates>()) return *t;
  SnapshotTemplates t;
  v8::Local<v8::FunctionTemplate> crypto_key;
  v8::Local<v8::FunctionTemplate> text_decoder;
  QUORVA_CHECK(isolate->GetDataFromSnapshotOnce<v8::FunctionTemplate>(kCryptoKeyTemplateIndex)
                   .ToLocal(&crypto_key),
               "CryptoKey template missing from the snapshot");
  QUORVA_CHECK(isolate->GetDataFromSnapshotOnce<v8::FunctionTemplate>(kTextDecoderTemplateIndex)
                   .ToLocal(&text_decoder),
               "TextDecoder template missing from the snapshot");
  t.crypto_key.Reset(isolate, crypto_key);
  t.text_decoder.Reset(isolate, text_decoder);
  slots->set(std::move(t));
  return *slots->get<SnapshotTemplates>();
}

}  // namespace

std::string_view module_status_name(v8::Module::Status status) {
  switch (status) {
    case v8::Module::kUninstantiated:
      return "Uninstantiated";
    case v8::Module::kInstantiating:
      return "Instantiating";
    case v8::Module::kInstantiated:
      return "Instantiated";
    case v8::Module::kEvaluating:
      return "Evaluating";
    case v8::Module::kEvaluated:
      return "Evaluated";
    case v8::Module::kErrored:
      return "Errored";
  }
  return "Unknown";
}

void illegal_constructor(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> error = v8::Exception::TypeError(name(isolate, "Illegal constructor"));
  isolate->ThrowException(error);
  info.GetReturnValue().Set(error);
}

const intptr_t* external_references() { return kExternalReferences; }

void initialize() {
  QUORVA_CHECK(!g_initialized.load(), "can't initialize more than once");
  auto* bytes = new std::vector<char>(build_snapshot());
  QUORVA_CHECK(!g_initialized.exchange(true), "can't initialize more than once");
  g_snapshot = bytes;
  g_startup_data = v8::StartupData{g_snapshot->data(), static_cast<int>(g_snapshot->size())};
}

bool initialized() { return g_initialized.load(); }

size_t snapshot_size() { return g_snapshot == nullptr ? 0 : g_snapshot->size(); }

v8::Isolate* create_isolate_with_udf_runtime(v8::Isolate::CreateParams params,
                                             size_t max_user_heap_size) {
  QUORVA_CHECK(initialized(), "udf_runtime::initialize not called");
  size_t max_heap = 0;
  QUORVA_CHECK(!__builtin_add_overflow(max_user_heap_size,
                                       common::knobs::ISOLATE_MAX_HEAP_EXTRA_SIZE.get(), &max_heap),
               "attempt to add with overflow");
  params.constraints.ConfigureDefaultsFromHeapSize(65536, max_heap);
  params.snapshot_blob = &g_startup_data;
  params.external_references = kExternalReferences;
  return v8::Isolate::New(params);
}

void install_runtime_without_snapshot(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      const std::string& code_cache) {
  install_runtime(isolate, context, make_templates(isolate),
                  code_cache.empty() ? nullptr : &code_cache);
}

std::string runtime_code_cache(v8::Isolate* isolate) {
  std::optional<SystemModule> setup = system_udf_file("setup.js");
  QUORVA_CHECK(setup.has_value(), "Setup module not found");
  v8::HandleScope scope(isolate);
  v8::Local<v8::String> source_str =
      v8::String::NewFromUtf8(isolate, setup->source.data(), v8::NewStringType::kNormal,
                              static_cast<int>(setup->source.size()))
          .ToLocalChecked();
  v8::ScriptCompiler::Source source(
      source_str, module_origin(isolate, name(isolate, "quorva:/_system/setup.js")));
  v8::Local<v8::Module> module =
      v8::ScriptCompiler::CompileModule(isolate, &source).ToLocalChecked();
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(
      v8::ScriptCompiler::CreateCodeCache(module->GetUnboundModuleScript()));
  QUORVA_CHECK(cache != nullptr, "no code cache for the setup module");
  return std::string(reinterpret_cast<const char*>(cache->data),
                     static_cast<size_t>(cache->length));
}

v8::Local<v8::FunctionTemplate> crypto_key_template(v8::Isolate* isolate) {
  return snapshot_templates(isolate).crypto_key.Get(isolate);
}

v8::Local<v8::FunctionTemplate> text_decoder_template(v8::Isolate* isolate) {
  return snapshot_templates(isolate).text_decoder.Get(isolate);
}

}  // namespace quorva::isolate::udf_runtime
