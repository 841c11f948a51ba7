// The script's sources of time and chance: "now", "random", "performance_now",
// "performance_time_origin", "crypto/randomUUID", "crypto/getRandomValues" and the timers'
// "sleep". The environment answers (or refuses) each; the ops only shape its answer.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/runtime/runtime.h"
#include "isolate/host_errors.h"
#include "isolate/js_environment.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

constexpr uint32_t kMaxRandomBytes = 65536;

JsEnvironment& environment(const OpCall& call) { return call.state().js_environment(); }

// Milliseconds with a resolution of 0.1 ms.
double dom_high_res_ms(uint64_t seconds, uint32_t nanos) {
  const double s = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
  const double ms = std::floor(s * 1000 * 10) / 10;
  if (!std::isfinite(ms)) throw errors::Error("timestamp produced NaN/inf");
  return ms;
}

// The byte length of "crypto/getRandomValues": a number as an unsigned 32-bit integer (cut
// toward zero, negative and NaN as 0, saturating), a BigInt's low 32 bits.
uint32_t byte_length_arg(const OpCall& call) {
  v8::Local<v8::Value> value = call.arg(1);
  if (value->IsNumber()) {
    const double d = value.As<v8::Number>()->Value();
    if (!(d > 0)) return 0;
    if (d >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
      return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(d);
  }
  if (value->IsBigInt()) return static_cast<uint32_t>(value.As<v8::BigInt>()->Uint64Value());
  throw invalid_argument("op_crypto_get_random_values", 1, "invalid type: expected a number");
}

// The wake-up time of a `sleep` of `delay_ms` (negative and NaN count as 0; fractions are cut).
runtime::UnixTimestamp wake_up_time(runtime::UnixTimestamp now, double delay_ms) {
  uint64_t delay = 0;
  if (delay_ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    delay = std::numeric_limits<uint64_t>::max();
  } else if (delay_ms > 0) {
    delay = static_cast<uint64_t>(std::trunc(delay_ms));
  }
  uint64_t seconds = 0;
  if (__builtin_add_overflow(now.seconds(), delay / 1000, &seconds))
    seconds = std::numeric_limits<uint64_t>::max();
  uint64_t nanos = now.subsec_nanos() + (delay % 1000) * 1'000'000;
  if (nanos >= runtime::UnixTimestamp::kNanosPerSecond) {
    nanos -= runtime::UnixTimestamp::kNanosPerSecond;
    if (seconds != std::numeric_limits<uint64_t>::max()) ++seconds;
  }
  return runtime::UnixTimestamp::from_parts(seconds, static_cast<uint32_t>(nanos));
}

}  // namespace

void op_now(const OpCall& call) {
  const uint64_t ms = environment(call).unix_timestamp().as_ms_since_epoch();
  call.set_result(v8::Number::New(call.isolate, static_cast<double>(ms)));
}

void op_random(const OpCall& call) {
  const uint64_t x = environment(call).rng().next_u64();
  call.set_result(v8::Number::New(call.isolate, std::ldexp(static_cast<double>(x >> 11), -53)));
}

void op_performance_now(const OpCall& call) {
  const auto elapsed = environment(call).performance_elapsed();
  if (elapsed.count() < 0) throw errors::Error("negative elapsed time");
  const auto nanos = static_cast<uint64_t>(elapsed.count());
  call.set_result(v8::Number::New(
      call.isolate,
      dom_high_res_ms(nanos / runtime::UnixTimestamp::kNanosPerSecond,
                      static_cast<uint32_t>(nanos % runtime::UnixTimestamp::kNanosPerSecond))));
}

void op_performance_time_origin(const OpCall& call) {
  const runtime::UnixTimestamp origin = environment(call).performance_time_origin();
  call.set_result(
      v8::Number::New(call.isolate, dom_high_res_ms(origin.seconds(), origin.subsec_nanos())));
}

void op_crypto_random_uuid(const OpCall& call) {
  chacha::ChaCha12Rng& rng = environment(call).rng();
  runtime::Uuid uuid{};
  for (uint8_t& byte : uuid) byte = static_cast<uint8_t>(rng.next_u32());
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
  call.set_result(v8_string(call.isolate, runtime::format_uuid(uuid)));
}

void op_crypto_get_random_values(const OpCall& call) {
  const uint32_t length = byte_length_arg(call);
  chacha::ChaCha12Rng& rng = environment(call).rng();
  if (length > kMaxRandomBytes) {
    throw errors::Error(JsException::type_error(
        fmt::format("Byte length ({}) exceeds the number of bytes of entropy available via this "
                    "API ({})",
                    length, kMaxRandomBytes)));
  }
  ByteList out;
  out.bytes.resize(length);
  for (size_t i = 0; i < length; i += 4) {
    const uint32_t word = rng.next_u32();
    for (size_t j = 0; j < 4 && i + j < length; ++j) {
      out.bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  }
  finish(call, std::move(out));
}

void async_op_sleep(const AsyncOpCall& call) {
  // The timer kind only names the request; both arguments fail untagged, as the runtime's own
  // timers never pass other types.
  if (!call.arg(1)->IsString()) throw errors::Error("invalid type: expected a string");
  std::string name = *v8::String::Utf8Value(call.isolate, call.arg(1));
  double delay = 0;
  if (call.arg(2)->IsNumber()) {
    delay = call.arg(2).As<v8::Number>()->Value();
  } else if (call.arg(2)->IsBigInt()) {
    delay = static_cast<double>(call.arg(2).As<v8::BigInt>()->Int64Value());
  } else {
    throw errors::Error("invalid type: expected a number");
  }
  JsEnvironment& env = call.state().js_environment();
  runtime::UnixTimestamp until = wake_up_time(env.unix_timestamp(), delay);
  env.start_async_op(SleepRequest{std::move(name), until},
                     v8::Global<v8::Promise::Resolver>(call.isolate, call.resolver));
}

}  // namespace quorva::isolate::ops
