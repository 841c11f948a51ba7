#pragma once
// Records (value/record.h) as JSON text: read in one pass over the text with the path of every
// failure, written compactly in declaration order.
//
// Reading (`JsonTextDeserializer`): a shape request is answered by the next JSON value: null as
// unit (none when an option is asked for), booleans, numbers as the reader classified them (u64,
// i64 or f64), strings (lent, or handed over for `deserialize_string`), arrays as sequences and
// objects as maps with text keys. Keys given twice are passed to the visitor (records refuse
// them with "duplicate field `{}`"; maps keep the later value). A visitor that leaves elements of
// an array unread fails with "invalid length {}, expected {} element(s) in sequence"; members of
// an object it leaves unread are skipped.
//
// Failures are thrown as an `errors::Error` whose root is a `json::JsonError`: the reader's own
// syntax errors, and every refusal of a record (a `de::Error`, "missing field `a`", ...) turned
// into a data error at the reader's position when it was raised (errors that carry metadata, such
// as a value over its size limit, pass unchanged). Each failure carries the path
// of the innermost value being read when it arose: a member name, or "[n]" for an array
// position. Values that a record buffers before reading them (the fields of an internally tagged
// enum, read once its tag is known) are below the reach of the path: their failures carry the
// path of the buffering record.
//
// Writing (`to_json_text`): the record's JSON tree form (value/record.h `to_json`), written
// compactly by the server's JSON writer.
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"
#include "value/record.h"
#include "value/serde.h"

namespace quorva::value {

class JsonTextDeserializer final : public serde::Deserializer {
 public:
  // `step` is the path of the value this deserializer reads; null reads without paths.
  JsonTextDeserializer(json::Reader& r, const json::PathStep* step) : r_(&r), step_(step) {}

  void deserialize_any(serde::Visitor& v) override;
  void deserialize_ignored_any(serde::Visitor& v) override;
  void deserialize_option(serde::Visitor& v) override;
  void deserialize_string(serde::Visitor& v) override;

  // Whether a request has been made of this deserializer (its value is then read or being read).
  bool used() const { return used_; }

 private:
  template <typename F>
  void guarded(F&& f);
  void dispatch(serde::Visitor& v, bool owned_string);

  json::Reader* r_;
  const json::PathStep* step_;
  bool used_ = false;
};

// The next value of `r` as a `T`; failures carry their path below `step`.
template <typename T>
T read_json(json::Reader& r, const json::PathStep& step) {
  JsonTextDeserializer d(r, &step);
  return Serde<T>::deserialize(d);
}

// One whole text holding one `T` (whitespace around it). Failures carry their position and their
// path from the text's root value.
template <typename T>
T from_json_text(std::string_view text) {
  json::ReadOptions options;
  options.refuse_duplicate_keys = false;
  json::Reader r(text, options);
  json::PathStep root;
  T out = read_json<T>(r, root);
  r.finish();
  return out;
}

// The compact JSON text of `v`.
template <typename T>
std::string to_json_text(const T& v) {
  return json::to_string(to_json(v));
}

}  // namespace quorva::value
