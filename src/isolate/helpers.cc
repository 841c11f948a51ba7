#include "isolate/helpers.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"

namespace quorva::isolate::helpers {

std::string to_owned_string(v8::Isolate* isolate, v8::Local<v8::String> s) {
  const int n = s->Utf8Length(isolate);
  std::string out;
  if (n == 0) return out;
  out.resize(static_cast<size_t>(n));
  const int num_written =
      s->WriteUtf8(isolate, out.data(), n, nullptr, v8::String::NO_NULL_TERMINATION);
  if (n != num_written) throw errors::Error("Condition failed: `n == num_written`");
  const auto* p = reinterpret_cast<const unsigned char*>(out.data());
  const auto* end = p + out.size();
  for (const auto* q = p; q < end;) {
    if (*q < 0x80) {
      ++q;
      continue;
    }
    const size_t len = text::utf8_sequence_length(q, end);
    if (len == 0) {
      throw errors::Error(fmt::format("invalid UTF-8 sequence at byte {}", q - p));
    }
    q += len;
  }
  return out;
}

}  // namespace quorva::isolate::helpers

namespace quorva::isolate {
namespace {

class ConstantResource final : public v8::String::ExternalOneByteStringResource {
 public:
  explicit ConstantResource(std::string_view text) : text_(text) {}
  const char* data() const override { return text_.data(); }
  size_t length() const override { return text_.size(); }

 private:
  std::string_view text_;
};

}  // namespace

v8::Local<v8::String> StaticString::create(v8::Isolate* isolate, std::string_view constant) {
  auto* resource = new ConstantResource(constant);
  v8::Local<v8::String> s;
  if (!v8::String::NewExternalOneByte(isolate, resource).ToLocal(&s)) {
    // V8 takes the resource only when it made the string.
    delete resource;
    throw errors::Error(
        fmt::format("Failed to create static string for {}", text::debug_quote(constant)));
  }
  return s;
}

}  // namespace quorva::isolate
