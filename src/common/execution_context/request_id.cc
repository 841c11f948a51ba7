#include "common/execution_context/request_id.h"

#include <array>

#include "common/components/text_forms.h"
#include "common/runtime/runtime.h"
#include "value/heap_size.h"
#include "value/sha256.h"

namespace quorva::common::execution_context {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

RequestId RequestId::new_id(runtime::Runtime& rt) {
  std::array<uint8_t, 8> bytes{};
  rt.rng()->fill_bytes(bytes);
  std::string text;
  text.reserve(16);
  for (uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return RequestId(std::move(text));
}

RequestId RequestId::new_for_ws_session(const sync_types::SessionId& session, uint32_t message) {
  std::string text = session.to_string() + "|" + std::to_string(message);
  std::string hex = value::Sha256::hash(text).as_hex();
  return RequestId(hex.substr(0, 16));
}

std::string RequestId::debug_string() const {
  return "RequestId(" + common::components::quote_text(text_) + ")";
}

uint64_t RequestId::heap_size() const { return value::heap_size_of(text_); }

}  // namespace quorva::common::execution_context
