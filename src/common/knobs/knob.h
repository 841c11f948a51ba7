#pragma once
// One knob: a process-wide value read once, on first use, from one environment variable through
// `cmd_util::env::env_config`, converted by its reader type and then fixed for the life of the
// process. Reads after the first are one acquire load.
//
// A reader type R says how the variable is read and what the knob holds:
//   using Raw = <type parsed by env_config>;  using Held = <type users see>;
//   static Held convert(Raw raw);
// or, for a knob derived from other knobs or from the environment in another way, a whole
// initialiser (with `using Default = ...` for the type of the table's default):
//   static Held read(const char* var, const Default& default_value);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "cmd_util/env.h"

namespace quorva::common::knobs {

namespace readers {

template <typename T>
struct Plain {
  using Raw = T;
  using Held = T;
  static Held convert(Raw raw) { return raw; }
};
using Size = Plain<size_t>;
using U64 = Plain<uint64_t>;
using U32 = Plain<uint32_t>;
using U16 = Plain<uint16_t>;
using U8 = Plain<uint8_t>;
using I64 = Plain<int64_t>;
using Bool = Plain<bool>;
using F64 = Plain<double>;
using F32 = Plain<float>;
// Its default is kept as a literal so that the knob stays constant-initialised.
struct Text {
  using Raw = std::string;
  using Held = std::string;
  using Default = const char*;
  static Held convert(Raw raw) { return raw; }
};
using NonZeroU32 = Plain<cmd_util::env::NonZero<uint32_t>>;
using NonZeroSize = Plain<cmd_util::env::NonZero<size_t>>;

// A count where 0 means 1.
struct SizeZeroAsOne {
  using Raw = size_t;
  using Held = size_t;
  static Held convert(Raw raw) { return raw == 0 ? 1 : raw; }
};

// A non-zero 32-bit count: above 4294967295 becomes 4294967295, 0 becomes 1.
struct SizeClampU32 {
  using Raw = size_t;
  using Held = uint32_t;
  static Held convert(Raw raw) {
    if (raw == 0) return 1;
    if (raw > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(raw);
  }
};

// Whole seconds / milliseconds as a duration. A count beyond what the duration holds is refused by
// the reader (default and warning) rather than wrapped.
inline constexpr uint64_t kMaxDurationCount =
    static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
struct Seconds {
  using Raw = cmd_util::env::Bounded<uint64_t, kMaxDurationCount>;
  using Held = std::chrono::seconds;
  static Held convert(Raw raw) { return Held(static_cast<Held::rep>(raw.value)); }
};
struct Millis {
  using Raw = cmd_util::env::Bounded<uint64_t, kMaxDurationCount>;
  using Held = std::chrono::milliseconds;
  static Held convert(Raw raw) { return Held(static_cast<Held::rep>(raw.value)); }
};

// Whole days / hours as seconds. Counts whose seconds do not fit a signed 64-bit count are refused
// by the reader (default and warning) instead of wrapping.
inline constexpr uint64_t kMaxDays =
    static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max()) / 86'400;
inline constexpr uint64_t kMaxHours =
    static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max()) / 3'600;
struct Days {
  using Raw = cmd_util::env::Bounded<uint64_t, kMaxDays>;
  using Held = std::chrono::seconds;
  static Held convert(Raw raw) { return Held(static_cast<Held::rep>(raw.value) * 86'400); }
};
// 0 holds no duration.
struct HoursOrNone {
  using Raw = cmd_util::env::Bounded<uint64_t, kMaxHours>;
  using Held = std::optional<std::chrono::seconds>;
  static Held convert(Raw raw) {
    if (raw.value == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(raw.value) * 3'600);
  }
};
// Decimal seconds as a nanosecond duration. NaN, infinite, negative and too-large values are
// refused by the reader (default and warning).
struct F64Seconds {
  using Raw = cmd_util::env::DurationSecs;
  using Held = std::chrono::nanoseconds;
  static Held convert(Raw raw) { return raw.to_nanos(); }
};

}  // namespace readers

namespace detail {
template <typename R, typename = void>
struct DefaultOf {
  using type = typename R::Raw;
};
template <typename R>
struct DefaultOf<R, std::void_t<typename R::Default>> {
  using type = typename R::Default;
};
}  // namespace detail

template <typename R>
class Knob {
 public:
  using Raw = typename R::Raw;
  using Held = typename R::Held;
  using Default = typename detail::DefaultOf<R>::type;

  // `var` is the environment variable, matched exactly; it must be a string literal.
  constexpr Knob(const char* var, Default default_value)
      : var_(var), default_(std::move(default_value)) {}
  Knob(const Knob&) = delete;
  Knob& operator=(const Knob&) = delete;

  const Held& get() const {
    if (!ready_.load(std::memory_order_acquire)) {
      std::call_once(once_, [this] {
        if constexpr (requires { R::read(var_, default_); }) {
          new (storage_) Held(R::read(var_, default_));
        } else {
          new (storage_) Held(R::convert(cmd_util::env::env_config<Raw>(var_, Raw(default_))));
        }
        ready_.store(true, std::memory_order_release);
      });
    }
    return *std::launder(reinterpret_cast<const Held*>(storage_));
  }
  const Held& operator*() const { return get(); }
  const Held* operator->() const { return &get(); }

  const char* var() const { return var_; }
  Raw default_value() const { return Raw(default_); }

 private:
  const char* var_;
  Default default_;
  mutable std::once_flag once_;
  mutable std::atomic<bool> ready_{false};
  alignas(Held) mutable unsigned char storage_[sizeof(Held)]{};
};

}  // namespace quorva::common::knobs
