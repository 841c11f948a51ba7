#include "common/tracing/span_helpers.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "common/knobs/knobs.h"

namespace quorva::common::tracing {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number of at most `bits` bits (a multiple of 4, up to 128) into high:low.
bool parse_hex(std::string_view text, int bits, uint64_t* high, uint64_t* low) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Leading zeros are gone, so more digits than bits / 4 cannot fit.
  if (text.size() * 4 > static_cast<size_t>(bits)) return false;
  uint64_t h = 0, l = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return false;
    h = (h << 4) | (l >> 60);
    l = (l << 4) | static_cast<uint64_t>(d);
  }
  *high = h;
  *low = l;
  return true;
}

std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find('-', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

Span continue_from(std::string_view name, const SpanContext& parent, bool collect) {
  return Span::continue_root(std::string(name), parent.trace_id, parent.span_id, collect);
}

}  // namespace

double get_sampling_ratio(std::string_view instance_name, std::string_view name) {
  return knobs::REQUEST_TRACE_SAMPLE_CONFIG->fraction_for(instance_name, name);
}

bool sample(double fraction, const std::function<uint64_t()>& rng) {
  if (std::isnan(fraction) || fraction < 0.0) fraction = 0.0;
  if (fraction >= 1.0) return true;
  // fraction < 1, so the product stays below 2^64.
  auto threshold = static_cast<uint64_t>(fraction * 18446744073709551616.0);
  return rng() < threshold;
}

Span get_sampled_span(std::string_view instance_name, std::string_view name,
                      const std::function<uint64_t()>& rng) {
  if (!sample(get_sampling_ratio(instance_name, name), rng)) return Span();
  Span span = Span::new_root(std::string(name));
  span.add_property(std::string(kInstanceNameProperty), std::string(instance_name));
  return span;
}

std::string encode_traceparent(const SpanContext& context) {
  return fmt::format("00-{:016x}{:016x}-{:016x}-{:02x}", context.trace_id.high,
                     context.trace_id.low, context.span_id, context.sampled ? 1 : 0);
}

std::optional<SpanContext> decode_traceparent(std::string_view text) {
  std::vector<std::string_view> fields = split_dashes(text);
  if (fields.size() != 4 || fields[0] != "00") return std::nullopt;
  SpanContext out;
  uint64_t unused = 0, span_id = 0, flags = 0;
  if (!parse_hex(fields[1], 128, &out.trace_id.high, &out.trace_id.low)) return std::nullopt;
  if (!parse_hex(fields[2], 64, &unused, &span_id)) return std::nullopt;
  if (!parse_hex(fields[3], 8, &unused, &flags)) return std::nullopt;
  if (out.trace_id.is_zero() || span_id == 0) return std::nullopt;
  out.span_id = span_id;
  out.sampled = (flags & 1) != 0;
  return out;
}

EncodedSpan EncodedSpan::from_parent() {
  auto context = current_local_parent_context();
  if (!context) return {};
  return EncodedSpan{encode_traceparent(*context)};
}

Span initialize_root_from_parent(std::string_view name, const EncodedSpan& encoded_parent) {
  if (!encoded_parent.traceparent) return Span();
  auto parent = decode_traceparent(*encoded_parent.traceparent);
  if (!parent) return Span();
  return continue_from(name, *parent, parent->sampled);
}

Span get_request_root_span(std::string_view instance_name, std::string_view name,
                           const std::optional<std::string>& traceparent,
                           const std::function<uint64_t()>& rng) {
  if (traceparent && knobs::PROPAGATE_UPSTREAM_TRACES.get()) {
    if (auto parent = decode_traceparent(*traceparent)) {
      // The local draw happens whatever the client asked, so that the decision costs the same.
      bool local = sample(get_sampling_ratio(instance_name, name), rng);
      return continue_from(name, *parent, parent->sampled && local);
    }
  }
  return get_sampled_span(instance_name, name, rng);
}

}  // namespace quorva::common::tracing
