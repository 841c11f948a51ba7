#include "pb/wire.h"

#include <google/protobuf/descriptor.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "cmd_util/env.h"

namespace quorva::pb {
namespace {

namespace gp = google::protobuf;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Unknown groups may nest; the limit matches the library parser's recursion limit.
constexpr int kMaxDepth = 100;

const char* wire_type_name(uint32_t wire_type) {
  switch (wire_type) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start group";
    case kEndGroup:
      return "end group";
    case kFixed32:
      return "32-bit";
  }
  return "invalid";
}

uint32_t expected_wire_type(const gp::FieldDescriptor& field) {
  switch (field.type()) {
    case gp::FieldDescriptor::TYPE_STRING:
    case gp::FieldDescriptor::TYPE_BYTES:
    case gp::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case gp::FieldDescriptor::TYPE_FIXED64:
    case gp::FieldDescriptor::TYPE_SFIXED64:
    case gp::FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case gp::FieldDescriptor::TYPE_FIXED32:
    case gp::FieldDescriptor::TYPE_SFIXED32:
    case gp::FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    case gp::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// The name a failure inside `field` is reported under: a oneof member by its oneof.
std::string field_label(const gp::FieldDescriptor& field) {
  if (const gp::OneofDescriptor* oneof = field.real_containing_oneof()) return oneof->name();
  return field.name();
}

// Walks the wire bytes of one message against its descriptor and reports the first fault. Only
// checks: the library parser fills the message afterwards.
class Checker {
 public:
  void message(const gp::Descriptor& type, std::string_view bytes, int depth) {
    path_.push_back({type.name(), ""});
    size_t pos = 0;
    while (pos < bytes.size()) {
      path_.back().field.clear();
      std::optional<uint64_t> tag = varint(bytes, pos, 5);
      if (!tag) fail("truncated or over-long tag");
      if (*tag > UINT32_MAX) fail("invalid tag value: " + std::to_string(*tag));
      const uint32_t number = static_cast<uint32_t>(*tag >> 3);
      const uint32_t wire_type = static_cast<uint32_t>(*tag & 7);
      if (number == 0) fail("invalid field number 0");
      const gp::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
      if (field != nullptr) path_.back().field = field_label(*field);
      if (wire_type > kFixed32) fail("invalid wire type value: " + std::to_string(wire_type));
      if (field == nullptr) {
        skip(bytes, pos, number, wire_type, depth);
        continue;
      }
      const uint32_t expected = expected_wire_type(*field);
      if (wire_type != expected) {
        fail(std::string("invalid wire type: ") + wire_type_name(wire_type) + " (expected " +
             wire_type_name(expected) + ")");
      }
      if (wire_type != kLengthDelimited) {
        skip(bytes, pos, number, wire_type, depth);
        continue;
      }
      std::string_view payload = length_delimited(bytes, pos);
      if (field->type() == gp::FieldDescriptor::TYPE_STRING &&
          !cmd_util::env::is_valid_utf8(payload)) {
        fail("string is not valid UTF-8");
      }
      if (field->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
        if (depth + 1 >= kMaxDepth) fail("recursion limit reached");
        message(*field->message_type(), payload, depth + 1);
      }
    }
    path_.pop_back();
  }

 private:
  [[noreturn]] void fail(std::string reason) {
    throw errors::Error(DecodeError(path_, std::move(reason)));
  }

  // A base-128 varint of at most `max_len` bytes; nullopt when truncated or longer.
  static std::optional<uint64_t> varint(std::string_view bytes, size_t& pos, size_t max_len) {
    uint64_t value = 0;
    for (size_t i = 0; i < max_len; ++i) {
      if (pos >= bytes.size()) return std::nullopt;
      const auto byte = static_cast<uint8_t>(bytes[pos++]);
      // Bits past the 64th are dropped, as the library parser does.
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::string_view length_delimited(std::string_view bytes, size_t& pos) {
    std::optional<uint64_t> len = varint(bytes, pos, 10);
    if (!len) fail("truncated or over-long length");
    if (*len > bytes.size() - pos) fail("truncated value");
    std::string_view payload = bytes.substr(pos, static_cast<size_t>(*len));
    pos += static_cast<size_t>(*len);
    return payload;
  }

  void take(std::string_view bytes, size_t& pos, size_t n) {
    if (n > bytes.size() - pos) fail("truncated value");
    pos += n;
  }

  // Steps over one value of the given wire type, checking that it is complete.
  void skip(std::string_view bytes, size_t& pos, uint32_t number, uint32_t wire_type, int depth) {
    switch (wire_type) {
      case kVarint:
        if (!varint(bytes, pos, 10)) fail("truncated or over-long varint");
        return;
      case kFixed64:
        take(bytes, pos, 8);
        return;
      case kLengthDelimited:
        length_delimited(bytes, pos);
        return;
      case kFixed32:
        take(bytes, pos, 4);
        return;
      case kEndGroup:
        fail("unexpected end group tag");
      case kStartGroup:
        skip_group(bytes, pos, number, depth + 1);
        return;
    }
  }

  void skip_group(std::string_view bytes, size_t& pos, uint32_t number, int depth) {
    if (depth >= kMaxDepth) fail("recursion limit reached");
    for (;;) {
      if (pos >= bytes.size()) fail("unterminated group");
      std::optional<uint64_t> tag = varint(bytes, pos, 5);
      if (!tag) fail("truncated or over-long tag");
      if (*tag > UINT32_MAX) fail("invalid tag value: " + std::to_string(*tag));
      const uint32_t inner = static_cast<uint32_t>(*tag >> 3);
      const uint32_t wire_type = static_cast<uint32_t>(*tag & 7);
      if (inner == 0) fail("invalid field number 0");
      if (wire_type > kFixed32) fail("invalid wire type value: " + std::to_string(wire_type));
      if (wire_type == kEndGroup) {
        if (inner != number) fail("mismatched end group tag");
        return;
      }
      skip(bytes, pos, inner, wire_type, depth);
    }
  }

  std::vector<DecodeError::Step> path_;
};

}  // namespace

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const Step& step : path_) {
    out += step.message;
    if (!step.field.empty()) out += "." + step.field;
    out += ": ";
  }
  out += reason_;
  return out;
}

std::string encode(const google::protobuf::Message& message) {
  std::string out;
  // proto3 messages have no required fields, so serializing cannot fail.
  message.SerializeToString(&out);
  return out;
}

void decode_into(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  const gp::Descriptor& type = *out.GetDescriptor();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    throw errors::Error(DecodeError({{type.name(), ""}}, "message too large"));
  }
  Checker().message(type, bytes, 0);
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    throw errors::Error(DecodeError({{type.name(), ""}}, "invalid message"));
  }
  // Unknown fields are skipped, not carried into a later encoding.
  out.DiscardUnknownFields();
}

}  // namespace quorva::pb
