#include "model/cron_jobs/types.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "value/heap_size.h"

namespace quorva::model::cron_jobs {

CronIdentifier CronIdentifier::from_str(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    text::DecodedChar c = text::decode_utf8(text.substr(i));
    if (c.code_point < 0x20 || c.code_point > 0x7E) {
      std::string shown;
      if (c.valid) {
        shown = std::string(text.substr(i, c.length));
      } else {
        text::append_utf8(shown, c.code_point);
      }
      throw errors::Error(fmt::format(
          "CronIdentifier {} has invalid character '{}': CronIdentifiers can only contain ASCII "
          "letters, numbers, spaces, underscores, dashes and apostrophes",
          text, shown));
    }
    i += c.length;
  }
  return CronIdentifier(std::string(text));
}

std::string CronIdentifier::debug_string() const {
  return "CronIdentifier(" + text::debug_quote(text_) + ")";
}

uint64_t CronIdentifier::heap_size() const { return value::heap_size_of(text_); }

uint64_t CronSchedule::heap_size() const {
  return std::visit(
      [](const auto& s) -> uint64_t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CronInterval> || std::is_same_v<S, CronHourly>) {
          return 8;
        } else if constexpr (std::is_same_v<S, CronDaily>) {
          return 16;
        } else if constexpr (std::is_same_v<S, CronExpression>) {
          return value::heap_size_of(s.cron_expr);
        } else {
          return 24;
        }
      },
      static_cast<const variant&>(*this));
}

CronSpec CronSpec::try_from(SerializedCronSpec s) {
  sync_types::CanonicalizedUdfPath path = sync_types::CanonicalizedUdfPath::from_str(s.udf_path);
  sync_types::SerializedArgs args =
      s.udf_args.bytes.has_value()
          ? sync_types::SerializedArgs::from_slice(std::string_view(
                reinterpret_cast<const char*>(s.udf_args.bytes->data()), s.udf_args.bytes->size()))
          : sync_types::SerializedArgs::from_slice("[]");
  return CronSpec{std::move(path), std::move(args), std::move(s.cron_schedule)};
}

SerializedCronSpec CronSpec::to_serialized() const {
  const std::string& text = udf_args.get();
  return SerializedCronSpec{udf_path.to_string(),
                            NullableBytes{std::vector<uint8_t>(text.begin(), text.end())},
                            cron_schedule};
}

uint64_t CronSpec::heap_size() const {
  return udf_args.get().size() + udf_path.heap_size() + cron_schedule.heap_size();
}

}  // namespace quorva::model::cron_jobs

namespace quorva::value {

void Serde<model::cron_jobs::NullableBytes>::serialize(const model::cron_jobs::NullableBytes& v,
                                                       serde::Serializer& s) {
  if (v.bytes.has_value()) {
    s.serialize_bytes(*v.bytes);
  } else {
    s.serialize_none();
  }
}

model::cron_jobs::NullableBytes Serde<model::cron_jobs::NullableBytes>::deserialize(
    serde::Deserializer& d) {
  // The bytes themselves: a byte string, a sequence of byte values, or (JSON) a string's UTF-8.
  struct BytesVisitor final : serde::Visitor {
    std::string expecting() const override { return "byte array"; }
    void visit_bytes(std::span<const uint8_t> v) override { out.assign(v.begin(), v.end()); }
    void visit_str(std::string_view v) override { out.assign(v.begin(), v.end()); }
    void visit_seq(serde::SeqAccess& seq) override {
      while (serde::Deserializer* e = seq.next_element()) out.push_back(read<uint8_t>(*e));
    }
    std::vector<uint8_t> out;
  };
  struct OptionVisitor final : serde::Visitor {
    std::string expecting() const override { return "option"; }
    void visit_none() override {}
    void visit_unit() override {}
    void visit_some(serde::Deserializer& inner) override {
      BytesVisitor b;
      inner.deserialize_byte_buf(b);
      out.bytes = std::move(b.out);
    }
    model::cron_jobs::NullableBytes out;
  } v;
  d.deserialize_option(v);
  return std::move(v.out);
}

}  // namespace quorva::value
