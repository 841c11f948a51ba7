#pragma once
// What the HTTP layer knows of the client behind a request: its address (at most 256 bytes) and
// its user agent (at most 512 bytes). Longer texts are cut at the last character boundary at or
// below the limit; nothing else is checked.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::common::execution_context {

inline constexpr size_t kMaxClientIpLen = 256;
inline constexpr size_t kMaxClientUserAgentLen = 512;

// At most `max` bytes of `text`: when the byte at `max` continues a UTF-8 character, the cut moves
// back (at most three bytes) to where that character starts.
std::string truncate_on_char_boundary(std::string_view text, size_t max);

class ClientIp {
 public:
  explicit ClientIp(std::string_view text)
      : text_(truncate_on_char_boundary(text, kMaxClientIpLen)) {}
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ClientIp&, const ClientIp&) = default;

 private:
  std::string text_;
};

class ClientUserAgent {
 public:
  explicit ClientUserAgent(std::string_view text)
      : text_(truncate_on_char_boundary(text, kMaxClientUserAgentLen)) {}
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ClientUserAgent&, const ClientUserAgent&) = default;

 private:
  std::string text_;
};

struct RequestMetadata {
  std::optional<ClientIp> ip;
  std::optional<ClientUserAgent> user_agent;
  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};

}  // namespace quorva::common::execution_context
