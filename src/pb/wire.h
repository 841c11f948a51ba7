#pragma once
// Encoding and strict decoding of the server's Protocol Buffers messages (credentials, cursors,
// query journals, data-sync cursors).
//
// Encoding writes the known fields in increasing field-number order, a plain scalar only when it
// differs from its default, an `optional` field whenever it is present, and a set message field
// (also an empty one: key, then length 0). The length is computed before writing, so the output
// is allocated once.
//
// Decoding follows the standard rules: unknown field numbers are skipped (and not kept), a
// repeated singular scalar keeps its last value, a repeated message field merges, and the last
// member of a oneof wins. It fails, as a whole, on field number 0, wire types 6 and 7, a wire type
// that does not match the field, a truncated or over-long value, or invalid UTF-8 in a `string`
// field. The failure is an `errors::Error` whose root is a `DecodeError` naming each message and
// field from the outermost in (a oneof member is named by its oneof).
#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quorva::pb {

class DecodeError final : public errors::ErrorObjectBase<DecodeError> {
 public:
  struct Step {
    std::string message;  // the message's own name, without its package
    std::string field;    // empty when the failure is not inside a known field
    friend bool operator==(const Step&, const Step&) = default;
  };

  DecodeError(std::vector<Step> path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)) {}

  // Outermost first; never empty.
  const std::vector<Step>& path() const { return path_; }
  // The innermost message and field at which decoding failed.
  const std::string& message() const { return path_.back().message; }
  const std::string& field() const { return path_.back().field; }
  const std::string& reason() const { return reason_; }

  // "failed to decode Protobuf message: DataSyncCursor.synced_tablets: SyncedTablet.table_name:
  // string is not valid UTF-8"
  std::string display() const override;

 private:
  std::vector<Step> path_;
  std::string reason_;
};

// The message's bytes.
std::string encode(const google::protobuf::Message& message);

// Replaces the contents of `out` with the message read from `bytes`; throws as described above.
// On failure `out` is left cleared.
void decode_into(std::string_view bytes, google::protobuf::Message& out);

template <typename M>
M decode(std::string_view bytes) {
  M message;
  decode_into(bytes, message);
  return message;
}

}  // namespace quorva::pb
