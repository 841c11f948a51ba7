#include "packed_value/packed_value.h"

#include <flatbuffers/flexbuffers.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/error/panic.h"

namespace quorva::packed_value {

using value::Kind;
using value::QuorvaObject;
using value::QuorvaValue;

namespace {

class Packer {
 public:
  void fields(const QuorvaObject& object) {
    for (const auto& [name, v] : object) {
      // The builder reads the key's terminating zero byte, which field names do not promise.
      key_.assign(name.as_str());
      builder_.Key(key_.c_str(), key_.size());
      value(v);
    }
  }

  void value(const QuorvaValue& v) {
    switch (v.kind()) {
      case Kind::Null:
        builder_.Null();
        return;
      case Kind::Int64:
        builder_.Int(*v.as_int64());
        return;
      case Kind::Float64:
        builder_.Double(*v.as_float64());
        return;
      case Kind::Boolean:
        builder_.Bool(*v.as_boolean());
        return;
      case Kind::String: {
        // Empty payloads have no storage; the builder copies from its pointer all the same.
        std::string_view text = v.as_string()->as_str();
        builder_.String(text.empty() ? "" : text.data(), text.size());
        return;
      }
      case Kind::Bytes: {
        auto bytes = v.as_bytes()->as_span();
        builder_.Blob(bytes.empty() ? "" : static_cast<const void*>(bytes.data()), bytes.size());
        return;
      }
      case Kind::Array:
        array(*v.as_array());
        return;
      case Kind::Object: {
        size_t start = builder_.StartMap();
        fields(*v.as_object());
        builder_.EndMap(start);
        return;
      }
    }
  }

  // Typed vectors only when every element is of one numeric or boolean kind; fixed-length ones
  // for 2 to 4 numbers (the format has no fixed-length boolean vectors).
  void array(const value::QuorvaArray& a) {
    size_t start = builder_.StartVector();
    bool same = !a.is_empty();
    Kind kind = same ? a[0].kind() : Kind::Null;
    for (const QuorvaValue& e : a) {
      same = same && e.kind() == kind;
      value(e);
    }
    bool typed = same && (kind == Kind::Int64 || kind == Kind::Float64 || kind == Kind::Boolean);
    bool fixed = typed && kind != Kind::Boolean && a.len() >= 2 && a.len() <= 4;
    builder_.EndVector(start, typed, fixed);
  }

  ByteBuffer finish(const QuorvaObject& object) {
    builder_.Clear();
    size_t start = builder_.StartMap();
    fields(object);
    builder_.EndMap(start);
    builder_.Finish();
    // The builder only lends its vector; it is ours to take since the builder is cleared before
    // it builds again. The next buffer starts at the size the builder starts with.
    auto& bytes = const_cast<std::vector<uint8_t>&>(builder_.GetBuffer());
    ByteBuffer out(std::move(bytes));
    bytes = std::vector<uint8_t>();
    bytes.reserve(kInitialBytes);
    // A large value leaves a large work stack behind: the thread does not keep it.
    if (out.as_span().size() > kMaxKeptBytes) thread_builder_slot().reset();
    return out;
  }

 private:
  static constexpr size_t kInitialBytes = 256;
  static constexpr size_t kMaxKeptBytes = 1 << 20;
  // One builder per thread, cleared before each use: its work stack keeps its storage between
  // packs. A pack runs to its end on one thread and never packs another value inside.
  static std::optional<flexbuffers::Builder>& thread_builder_slot() {
    thread_local std::optional<flexbuffers::Builder> builder;
    return builder;
  }
  static flexbuffers::Builder& thread_builder() {
    std::optional<flexbuffers::Builder>& slot = thread_builder_slot();
    if (!slot) slot.emplace(kInitialBytes, flexbuffers::BUILDER_FLAG_SHARE_KEYS);
    return *slot;
  }

  flexbuffers::Builder& builder_ = thread_builder();
  std::string key_;
};

// The FlexBuffers verifier (depth bounded, so later walks cannot recurse deeply), a map root, and a root our reader opens (the verifier reads a map's
// key width through its low byte only, where the reader wants the whole word to be 1, 2, 4 or 8).
bool verified_map(std::span<const uint8_t> bytes) {
  // The verifier counts a string or blob as one more level below its container, so a string
  // inside the deepest object a value may have sits at the nesting limit plus one.
  flexbuffers::Verifier verifier(bytes.data(), bytes.size(), nullptr, true, value::MAX_NESTING + 1);
  if (!verifier.VerifyBuffer()) return false;
  if (!flexbuffers::GetRoot(bytes.data(), bytes.size()).IsMap()) return false;
  try {
    open_root(bytes);
  } catch (const errors::Error&) {
    return false;
  }
  return true;
}

}  // namespace

PackedValue PackedValue::pack_object(const QuorvaObject& object) {
  Packer packer;
  PackedValue packed(packer.finish(object));
#ifndef NDEBUG
  QUORVA_CHECK(verified_map(packed.bytes()), "packed buffer fails verification");
#endif
  return packed;
}

PackedValue PackedValue::pack_object_keeping(const QuorvaObject& object) {
  PackedValue packed = pack_object(object);
  packed.kept_.emplace(object);
  return packed;
}

std::optional<PackedValue> PackedValue::verify(ByteBuffer bytes) {
  if (!verified_map(bytes.as_span())) return std::nullopt;
  return PackedValue(std::move(bytes));
}

std::optional<OpenedValue> PackedView::open_path(std::span<const std::string_view> path) const {
  if (path.empty()) return std::nullopt;
  OpenedValue current;
  try {
    current = open();
  } catch (const errors::Error&) {
    QUORVA_PANIC("failed to open packed value");
  }
  for (std::string_view name : path) {
    if (current.kind() != Kind::Object) return std::nullopt;
    std::optional<OpenedValue> next;
    try {
      next = current.object().get(name);
    } catch (const errors::Error&) {
      QUORVA_PANIC("failed to open packed object");
    }
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  return current;
}

std::optional<OpenedValue> PackedView::open_path(const value::FieldPath& path) const {
  const auto& fields = path.fields();
  std::string_view names[value::MAX_NESTING];
  std::vector<std::string_view> more;
  std::span<const std::string_view> span;
  if (fields.size() <= value::MAX_NESTING) {
    for (size_t i = 0; i < fields.size(); ++i) names[i] = fields[i].as_str();
    span = std::span<const std::string_view>(names, fields.size());
  } else {
    for (const auto& f : fields) more.push_back(f.as_str());
    span = more;
  }
  return open_path(span);
}

namespace {

std::optional<QuorvaValue> unpack(std::optional<OpenedValue> opened) {
  if (!opened) return std::nullopt;
  try {
    return packed_value::to_value(*opened);
  } catch (const errors::Error&) {
    QUORVA_PANIC("failed to unpack opened value");
  }
}

}  // namespace

std::optional<QuorvaValue> PackedValue::get_path(std::span<const std::string_view> path) const {
  return unpack(open_path(path));
}

std::optional<QuorvaValue> PackedValue::get_path(const value::FieldPath& path) const {
  return unpack(open_path(path));
}

}  // namespace quorva::packed_value
