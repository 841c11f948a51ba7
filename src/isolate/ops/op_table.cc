#include "isolate/ops/op_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "errors/error_metadata.h"

namespace quorva::isolate::ops {

namespace {

struct Entry {
  std::string_view name;
  OpHandler handler;
};
struct AsyncEntry {
  std::string_view name;
  AsyncOpHandler handler;
};

// Ordered by length, then by bytes: a lookup compares lengths first.
constexpr bool entry_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

template <typename T, size_t N>
constexpr std::array<T, N> sorted(std::array<T, N> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const T& a, const T& b) { return entry_less(a.name, b.name); });
  return entries;
}

constexpr auto kOps = sorted(std::array<Entry, 4>{{
    {"error/stack", op_error_stack},
    {"throwUncatchableDeveloperError", op_throw_uncatchable_developer_error},
    {"stream/create", op_stream_create},
    {"stream/extend", op_stream_extend},
}});

constexpr auto kAsyncOps = sorted(std::array<AsyncEntry, 1>{{
    {"stream/readPart", async_op_stream_read_part},
}});

template <typename T, size_t N>
auto find(const std::array<T, N>& table, std::string_view name) -> decltype(T::handler) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const T& e, std::string_view n) { return entry_less(e.name, n); });
  if (it == table.end() || it->name != name) return nullptr;
  return it->handler;
}

}  // namespace

OpHandler find_op(std::string_view name) { return find(kOps, name); }
AsyncOpHandler find_async_op(std::string_view name) { return find(kAsyncOps, name); }

errors::Error invalid_argument(std::string_view op, int n, std::string_view message) {
  return errors::Error(errors::ErrorMetadata::bad_request("InvalidArgument", std::string(message)))
      .context(std::string(op) + " arg" + std::to_string(n));
}

std::string string_arg(const OpCall& call, std::string_view op, int n) {
  v8::Local<v8::Value> value = call.arg(n);
  if (!value->IsString()) {
    throw invalid_argument(op, n, "invalid type: expected a string");
  }
  v8::String::Utf8Value text(call.isolate, value);
  return std::string(*text, static_cast<size_t>(text.length()));
}

}  // namespace quorva::isolate::ops
