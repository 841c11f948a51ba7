#include "isolate/ops/op_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "errors/error_metadata.h"

namespace quorva::isolate::ops {

namespace {

// Ordered by length, then by bytes: a lookup narrows to the names of the length first.
constexpr bool entry_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

template <typename T, size_t N>
constexpr std::array<T, N> sorted(std::array<T, N> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const T& a, const T& b) { return entry_less(a.name, b.name); });
  return entries;
}

// Every op name the runtime knows. A null handler is an op whose host side is not built yet: the
// call ends the run with a not-implemented developer error naming it.
constexpr auto kOps = sorted(std::array<OpEntry, 46>{{
    {"now", op_now},
    {"random", op_random},
    {"performance_now", op_performance_now},
    {"performance_time_origin", op_performance_time_origin},
    {"crypto/randomUUID", op_crypto_random_uuid},
    {"crypto/getRandomValues", op_crypto_get_random_values},
    {"error/stack", op_error_stack},
    {"throwUncatchableDeveloperError", op_throw_uncatchable_developer_error},
    {"structuredClone", op_structured_clone},
    {"validateArgs", op_validate_args},
    {"validateReturns", op_validate_returns},
    {"environmentVariables/get", op_environment_variables_get},
    {"getTableMapping", op_get_table_mapping},
    {"console/message", op_console_message},
    {"console/trace", op_console_trace},
    {"console/timeStart", op_console_time_start},
    {"console/timeLog", op_console_time_log},
    {"console/timeEnd", op_console_time_end},
    {"atob", op_atob},
    {"btoa", op_btoa},
    {"textEncoder/encode", op_text_encoder_encode},
    {"textEncoder/encodeInto", op_text_encoder_encode_into},
    {"textEncoder/decode", op_text_encoder_decode},
    {"textEncoder/decodeSingle", op_text_encoder_decode_single},
    {"textEncoder/newDecoder", op_text_encoder_new_decoder},
    {"textEncoder/normalizeLabel", op_text_encoder_normalize_label},
    {"url/getUrlInfo", op_url_get_url_info},
    {"url/updateUrlInfo", op_url_update_url_info},
    {"url/getUrlSearchParamPairs", op_url_get_url_search_param_pairs},
    {"url/stringifyUrlSearchParams", op_url_stringify_url_search_params},
    {"headers/getMimeType", op_headers_get_mime_type},
    {"headers/normalizeName", op_headers_normalize_name},
    {"stream/create", op_stream_create},
    {"stream/extend", op_stream_extend},
    {"crypto/subtle/digest", op_crypto_subtle_digest},
    {"crypto/subtle/encrypt", op_crypto_subtle_encrypt},
    {"crypto/subtle/decrypt", op_crypto_subtle_decrypt},
    {"crypto/subtle/sign", op_crypto_subtle_sign},
    {"crypto/subtle/verify", op_crypto_subtle_verify},
    {"crypto/subtle/importKey", op_crypto_subtle_import_key},
    {"crypto/subtle/exportKey", op_crypto_subtle_export_key},
    {"crypto/subtle/deriveBits", op_crypto_subtle_derive_bits},
    {"crypto/subtle/deriveKey", op_crypto_subtle_derive_key},
    {"crypto/subtle/generateKey", op_crypto_subtle_generate_key},
    {"crypto/subtle/wrapKey", op_crypto_subtle_wrap_key},
    {"crypto/subtle/unwrapKey", op_crypto_subtle_unwrap_key},
}});

constexpr auto kAsyncOps = sorted(std::array<AsyncOpEntry, 6>{{
    {"fetch", async_op_fetch},
    {"form/parseMultiPart", async_op_form_parse_multi_part},
    {"storage/store", async_op_storage_store},
    {"storage/get", async_op_storage_get},
    {"stream/readPart", async_op_stream_read_part},
    {"sleep", async_op_sleep},
}});

template <typename T, size_t N>
constexpr bool names_unique(const std::array<T, N>& table) {
  for (size_t i = 1; i < N; ++i) {
    if (table[i - 1].name == table[i].name) return false;
  }
  return true;
}
static_assert(names_unique(kOps) && names_unique(kAsyncOps));

template <typename T, size_t N>
const T* find(const std::array<T, N>& table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const T& e, std::string_view n) { return entry_less(e.name, n); });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

const OpEntry* find_op(std::string_view name) { return find(kOps, name); }
const AsyncOpEntry* find_async_op(std::string_view name) { return find(kAsyncOps, name); }

std::span<const OpEntry> op_entries() { return kOps; }
std::span<const AsyncOpEntry> async_op_entries() { return kAsyncOps; }

errors::Error invalid_argument(std::string_view op, int n, std::string_view message) {
  std::string where = std::string(op) + " arg" + std::to_string(n);
  return errors::Error(errors::ErrorMetadata::bad_request("InvalidArgument",
                                                          where + ": " + std::string(message)))
      .context(where);
}

std::string string_arg(const OpCall& call, std::string_view op, int n) {
  v8::Local<v8::Value> value = call.arg(n);
  if (!value->IsString()) {
    throw invalid_argument(op, n, "invalid type: expected a string");
  }
  v8::String::Utf8Value text(call.isolate, value);
  return std::string(*text, static_cast<size_t>(text.length()));
}

std::vector<std::string> string_list_arg(const OpCall& call, std::string_view op, int n) {
  v8::Local<v8::Value> value = call.arg(n);
  if (!value->IsArray()) throw invalid_argument(op, n, "invalid type: expected a sequence");
  v8::Local<v8::Array> list = value.As<v8::Array>();
  std::vector<std::string> out;
  out.reserve(list->Length());
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> item;
    if (!list->Get(call.context, i).ToLocal(&item)) throw errors::Error("reading a list threw");
    if (!item->IsString()) throw invalid_argument(op, n, "invalid type: expected a string");
    v8::String::Utf8Value text(call.isolate, item);
    out.emplace_back(*text, static_cast<size_t>(text.length()));
  }
  return out;
}

}  // namespace quorva::isolate::ops
