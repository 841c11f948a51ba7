#pragma once
// The frame that closes a WebSocket session because of an error.
#include <cstdint>
#include <string>

namespace quorva::errors {

struct CloseFrame {
  // RFC 6455 close codes used for errors.
  static constexpr uint16_t kNormal = 1000;
  static constexpr uint16_t kInternalError = 1011;
  static constexpr uint16_t kTryAgainLater = 1013;
  // A close frame's payload is at most 125 bytes, two of which hold the code.
  static constexpr size_t kMaxReasonBytes = 123;

  uint16_t code = kNormal;
  std::string reason;

  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

}  // namespace quorva::errors
