#pragma once
// The ops: the host operations behind the runtime's globals, found by their exact name.
// Synchronous ops read their arguments (callback argument 1 onwards; the name is argument 0),
// set the call's result and throw their failures; asynchronous ones build a request for the
// environment or settle their promise themselves.
#include <v8.h>

#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/errors/js_error.h"
#include "errors/error_chain.h"
#include "isolate/convert.h"
#include "isolate/host_calls.h"

namespace quorva::isolate::ops {

struct OpCall {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  const v8::FunctionCallbackInfo<v8::Value>& info;
  StateLookup lookup;

  // The op's argument `i`, counted from 1 after the name; undefined past the end.
  v8::Local<v8::Value> arg(int i) const { return info[i]; }
  RequestStateBase& state() const { return request_state(context, lookup); }
  void set_result(v8::Local<v8::Value> value) const { info.GetReturnValue().Set(value); }
};

struct AsyncOpCall {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  const v8::FunctionCallbackInfo<v8::Value>& info;
  StateLookup lookup;
  v8::Local<v8::Promise::Resolver> resolver;

  v8::Local<v8::Value> arg(int i) const { return info[i]; }
  RequestStateBase& state() const { return request_state(context, lookup); }
  OpCall sync() const { return OpCall{isolate, context, info, lookup}; }
};

using OpHandler = void (*)(const OpCall&);
using AsyncOpHandler = void (*)(const AsyncOpCall&);

// A name of the table and its handler; a null handler is an op not built yet (the dispatcher
// ends the run with a not-implemented developer error naming it).
struct OpEntry {
  std::string_view name;
  OpHandler handler;
};
struct AsyncOpEntry {
  std::string_view name;
  AsyncOpHandler handler;
};

// Null for a name that is not an op (names match exactly, byte for byte).
const OpEntry* find_op(std::string_view name);
const AsyncOpEntry* find_async_op(std::string_view name);
// The whole tables, ordered by name length, then bytes.
std::span<const OpEntry> op_entries();
std::span<const AsyncOpEntry> async_op_entries();

// The tagged argument error: BadRequest "InvalidArgument" with the message "{op} arg{n}:
// {message}", under the context "{op} arg{n}".
errors::Error invalid_argument(std::string_view op, int n, std::string_view message);
// Argument `n` as UTF-8 text; an invalid-argument error when it is not a string.
std::string string_arg(const OpCall& call, std::string_view op, int n);

// Argument `n` read as `T` with the host-value readers (isolate/convert.h); a failure is
// `invalid_argument(op, n, ...)`.
template <typename T>
T read_arg(const OpCall& call, std::string_view op, int n) {
  try {
    return from_v8<T>(call.context, call.arg(n));
  } catch (const errors::Error& e) {
    throw invalid_argument(op, n, errors::user_facing_message(e));
  }
}

// The op's arguments 1..N read as `Ts...`, in order.
template <typename... Ts>
struct OpArgs {
  static std::tuple<Ts...> read(const OpCall& call, std::string_view op) {
    return read_each(call, op, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... I>
  static std::tuple<Ts...> read_each(const OpCall& call, std::string_view op,
                                     std::index_sequence<I...>) {
    // Braced initialisation evaluates the readers left to right.
    return std::tuple<Ts...>{read_arg<Ts>(call, op, static_cast<int>(I) + 1)...};
  }
};

// Converts `result` (isolate/convert.h) and sets it as the call's result.
template <typename T>
void finish(const OpCall& call, T&& result) {
  call.set_result(to_v8(call.context, std::forward<T>(result)));
}

// The script error of `frames`, their positions mapped through the source maps of the request's
// modules and the runtime's own frames dropped.
errors::JsError js_error_of(const OpCall& call, std::string message,
                            std::vector<errors::FrameData> frames);

// Argument `n` as a stream id: text parsed as a UUID; an invalid-argument error otherwise. The
// optional form also takes null and undefined as none.
StreamId stream_id_arg(const OpCall& call, std::string_view op, int n);
std::optional<StreamId> optional_stream_id_arg(const OpCall& call, std::string_view op, int n);

// Argument `n` as a list of texts; an invalid-argument error for anything else.
std::vector<std::string> string_list_arg(const OpCall& call, std::string_view op, int n);

// Ends the run with an uncatchable developer error carrying `message` and the script's current
// stack.
[[noreturn]] void throw_uncatchable_developer_error(const OpCall& call, std::string message);
// The not-implemented developer error of `method` of the runtime's class `class_name`.
[[noreturn]] void throw_not_implemented(const OpCall& call, std::string_view method,
                                        std::string_view class_name);

// The handlers (one file per family).
void op_now(const OpCall& call);
void op_random(const OpCall& call);
void op_performance_now(const OpCall& call);
void op_performance_time_origin(const OpCall& call);
void op_crypto_random_uuid(const OpCall& call);
void op_crypto_get_random_values(const OpCall& call);
void async_op_sleep(const AsyncOpCall& call);
void op_console_message(const OpCall& call);
void op_console_trace(const OpCall& call);
void op_console_time_start(const OpCall& call);
void op_console_time_log(const OpCall& call);
void op_console_time_end(const OpCall& call);
void op_crypto_subtle_digest(const OpCall& call);
void op_crypto_subtle_sign(const OpCall& call);
void op_crypto_subtle_verify(const OpCall& call);
void op_crypto_subtle_encrypt(const OpCall& call);
void op_crypto_subtle_decrypt(const OpCall& call);
void op_crypto_subtle_generate_key(const OpCall& call);
void op_crypto_subtle_import_key(const OpCall& call);
void op_crypto_subtle_export_key(const OpCall& call);
void op_crypto_subtle_derive_bits(const OpCall& call);
void op_crypto_subtle_derive_key(const OpCall& call);
void op_crypto_subtle_wrap_key(const OpCall& call);
void op_crypto_subtle_unwrap_key(const OpCall& call);
void op_structured_clone(const OpCall& call);
void op_validate_args(const OpCall& call);
void op_validate_returns(const OpCall& call);
void op_environment_variables_get(const OpCall& call);
void op_get_table_mapping(const OpCall& call);
void op_error_stack(const OpCall& call);
void op_throw_uncatchable_developer_error(const OpCall& call);
void op_stream_create(const OpCall& call);
void op_stream_extend(const OpCall& call);
void async_op_stream_read_part(const AsyncOpCall& call);
void async_op_fetch(const AsyncOpCall& call);
void async_op_form_parse_multi_part(const AsyncOpCall& call);
void async_op_storage_store(const AsyncOpCall& call);
void async_op_storage_get(const AsyncOpCall& call);
void op_atob(const OpCall& call);
void op_btoa(const OpCall& call);
void op_text_encoder_encode(const OpCall& call);
void op_text_encoder_encode_into(const OpCall& call);
void op_text_encoder_normalize_label(const OpCall& call);
void op_text_encoder_new_decoder(const OpCall& call);
void op_text_encoder_decode(const OpCall& call);
void op_text_encoder_decode_single(const OpCall& call);
void op_url_get_url_info(const OpCall& call);
void op_url_update_url_info(const OpCall& call);
void op_url_get_url_search_param_pairs(const OpCall& call);
void op_url_stringify_url_search_params(const OpCall& call);
void op_headers_get_mime_type(const OpCall& call);
void op_headers_normalize_name(const OpCall& call);

}  // namespace quorva::isolate::ops
