#pragma once
// The stored form of a document body in the `json_value` column: the JSON text of the object
// (version 0) or the v1 record (version 1): the byte 0x01, the payload length as 4 big-endian
// bytes, then the object's sort-key bytes as one LZ4 block over a fixed 50-byte dictionary.
// Writes use MYSQL_DOCUMENT_ENCODING; reads tell the forms apart by the first byte, so rows of
// either setting stay readable. A deletion is "null" (0) or no bytes (1).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/document/resolved_document.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::mysql::document_encoding {

using common::document::ResolvedDocument;

// "Unknown encoding version {}" for a knob value other than 0 and 1.
std::string encode(const value::QuorvaObject* document);
std::string encode_with(uint8_t version, const value::QuorvaObject* document);
// "Unknown encoding version {}" (the first byte in decimal) for a first byte other than 0x01,
// 'n' and '{'.
std::optional<ResolvedDocument> decode(std::string_view bytes, value::TabletId tablet_id);

namespace v1 {
inline constexpr uint8_t kVersion = 0x01;
std::string encode(const value::QuorvaObject* document);
// A declared length above 255 times the compressed bytes cannot come out of one LZ4 block: it is
// refused as a decompression error before anything is allocated.
std::optional<ResolvedDocument> decode(std::string_view bytes, value::TabletId tablet_id);
}  // namespace v1

}  // namespace quorva::mysql::document_encoding
