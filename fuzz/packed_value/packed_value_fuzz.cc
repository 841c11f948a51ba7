// Fuzz target for packed values. The input is used twice:
// - as a packed buffer: bytes that pass the FlexBuffers verifier (the debug-build check every
//   packed buffer gets) are opened, looked up, walked, keyed and converted. Failures must be
//   `errors::Error`s; a root that verified must open; a conversion that succeeds must agree with
//   the generic value reader and survive packing again;
// - as sort-key bytes: a value decoded from them is packed (wrapped in an object unless it is
//   one) and must read back equal through every reader, with the same sort key.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "packed_value/packed_value.h"
#include "value/sorting.h"
#include "value/value.h"
#include "value/value_serde.h"

namespace {

using quorva::errors::Error;
namespace pv = quorva::packed_value;
namespace value = quorva::value;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename F>
bool fails(F f) {
  try {
    f();
    return false;
  } catch (const Error& e) {
    check(!e.display().empty());
    return true;
  }
}

value::QuorvaValue read_generic(const pv::OpenedValue& v) {
  pv::OpenedValueDeserializer d(v);
  return value::deserialize_value(d);
}

void read_verified(const pv::PackedValue& packed) {
  std::optional<pv::OpenedValue> root;
  check(!fails([&] { root = packed.open(); }));
  check(root->kind() == value::Kind::Object);
  const pv::OpenedObject& object = root->object();

  (void)root->debug_string();
  value::SortKeyBuffer key;
  (void)fails([&] { value::write_sort_key(*root, key); });

  // Look up every stored key (and a near miss), and walk one level down each path.
  size_t n = object.len() < 32 ? object.len() : 32;
  for (size_t i = 0; i < n; ++i) {
    std::string name(object.key_at(i));
    (void)fails([&] { (void)object.get(name); });
    (void)fails([&] { (void)object.get(name + "\x01"); });
    (void)fails([&] { (void)object.value_at(i); });
  }

  std::optional<value::QuorvaValue> converted;
  if (fails([&] { converted = pv::to_value(*root); })) return;
  // Everything opened once, so the generic reader sees the same value.
  check(read_generic(*root) == *converted);
  pv::PackedValue again = pv::PackedValue::pack_object(*converted->as_object());
  check(again.to_value() == *converted);
  key.clear();
  value::write_sort_key(again.open(), key);
  check(key == value::sort_key(*converted));
}

void round_trip(const value::QuorvaObject& doc) {
  value::QuorvaValue whole(doc);
  pv::PackedValue packed = pv::PackedValue::pack_object(doc);
  check(pv::PackedValue::verify(packed.buffer()).has_value());
  check(packed.to_value() == whole);
  pv::OpenedValue root = packed.open();
  check(read_generic(root) == whole);
  check(root.debug_string() == whole.debug_string());
  value::SortKeyBuffer key;
  value::write_sort_key(root, key);
  check(key == value::sort_key(whole));
  for (const auto& [name, field] : doc) {
    std::optional<pv::OpenedValue> found = root.object().get(name.as_str());
    check(found.has_value() && pv::to_value(*found) == field);
    std::string_view path[] = {name.as_str()};
    check(packed.get_path(path) == field);
  }
  check(!root.object().get("\x7f\x7f missing").has_value() || doc.contains("\x7f\x7f missing"));
  pv::PackedValue shrunk = pv::PackedValue(packed).shrink();
  check(shrunk == packed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (auto packed = pv::PackedValue::verify(pv::ByteBuffer::copy_from(input))) {
    read_verified(*packed);
  }

  value::SortKeyReader r(input);
  std::optional<value::QuorvaValue> decoded;
  if (fails([&] { decoded = value::read_sort_key(r); })) return 0;
  std::optional<value::QuorvaObject> doc;
  if (const value::QuorvaObject* o = decoded->as_object()) {
    doc = *o;
  } else if (fails([&] {
               value::FieldMap fields;
               fields.emplace(value::FieldName::from_str("v"), *decoded);
               doc = value::QuorvaObject::try_from(std::move(fields));
             })) {
    return 0;  // too deep or too large to wrap
  }
  round_trip(*doc);
  return 0;
}
