#include "mysql/document_encoding.h"

#include <fmt/format.h>
#include <lz4.h>

#include <array>
#include <limits>
#include <vector>

#include "common/knobs/knobs.h"
#include "value/sorting.h"
#include "value/value_json.h"

namespace quorva::mysql::document_encoding {

namespace {

constexpr std::array<uint8_t, 50> kDictionary = {
    0x7b, 0x22, 0x24, 0x69, 0x6e, 0x74, 0x65, 0x67, 0x65, 0x72, 0x22, 0x3a, 0x22,
    0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x3d, 0x22,
    0x7d, 0x2c, 0x00, 0x5f, 0x69, 0x64, 0x00, 0x10, 0x15, 0x5f, 0x63, 0x72, 0x65,
    0x61, 0x74, 0x69, 0x6f, 0x6e, 0x54, 0x69, 0x6d, 0x65, 0x00, 0x0d};

// The most one LZ4 block expands: each input byte of a match run stands for at most 255 bytes.
constexpr uint64_t kMaxExpansion = 255;

const char* dict() { return reinterpret_cast<const char*>(kDictionary.data()); }

errors::Error decompression_error(std::string_view what) {
  return errors::Error(fmt::format("LZ4 decompression error: {}", what));
}

}  // namespace

std::string encode(const value::QuorvaObject* document) {
  return encode_with(*common::knobs::MYSQL_DOCUMENT_ENCODING, document);
}

std::string encode_with(uint8_t version, const value::QuorvaObject* document) {
  switch (version) {
    case 0:
      return document ? value::json_serialize(*document) : std::string("null");
    case 1:
      return v1::encode(document);
    default:
      throw errors::Error(fmt::format("Unknown encoding version {}", version));
  }
}

std::optional<ResolvedDocument> decode(std::string_view bytes, value::TabletId tablet_id) {
  if (bytes.empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>(bytes[0]);
  if (first == v1::kVersion) return v1::decode(bytes, tablet_id);
  if (first == 'n' || first == '{') {
    if (bytes == "null") return std::nullopt;
    value::QuorvaValue v = value::json_deserialize_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return ResolvedDocument::from_database(tablet_id, v);
  }
  throw errors::Error(fmt::format("Unknown encoding version {}", first));
}

namespace v1 {

std::string encode(const value::QuorvaObject* document) {
  if (!document) return {};
  value::SortKeyBuffer payload;
  payload.reserve(document->size());
  value::write_sort_key(value::QuorvaValue(*document), payload);
  const uint64_t n = payload.size();
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw errors::Error(fmt::format("document of {} bytes is too large to encode", n));
  }
  const uint64_t m = n * 110 / 100 + 20;
  if (m > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    throw errors::Error(fmt::format("document of {} bytes is too large to compress", n));
  }
  std::string out(5 + m, '\0');
  out[0] = static_cast<char>(kVersion);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  LZ4_stream_t stream;
  LZ4_initStream(&stream, sizeof(stream));
  LZ4_loadDict(&stream, dict(), static_cast<int>(kDictionary.size()));
  const int c =
      LZ4_compress_fast_continue(&stream, reinterpret_cast<const char*>(payload.data()),
                                 out.data() + 5, static_cast<int>(n), static_cast<int>(m), 1);
  if (c <= 0) throw errors::Error("LZ4 compression error");
  out.resize(5 + static_cast<size_t>(c));
  return out;
}

std::optional<ResolvedDocument> decode(std::string_view bytes, value::TabletId tablet_id) {
  if (bytes.empty()) throw errors::Error("failed to read the version byte: no bytes available");
  if (static_cast<uint8_t>(bytes[0]) != kVersion) throw errors::Error("not a v1 encoded document");
  if (bytes.size() < 5) {
    throw errors::Error(
        fmt::format("failed to read the length: 4 bytes wanted, {} available", bytes.size() - 1));
  }
  uint64_t n = 0;
  for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
  const std::string_view block = bytes.substr(5);
  if (block.empty()) throw decompression_error("no compressed bytes");
  if (n > kMaxExpansion * block.size()) {
    throw decompression_error(fmt::format(
        "declared length {} exceeds what {} compressed bytes can hold", n, block.size()));
  }
  if (block.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw decompression_error("block too large");
  }
  std::vector<uint8_t> out(n);
  const int got = LZ4_decompress_safe_usingDict(block.data(), reinterpret_cast<char*>(out.data()),
                                                static_cast<int>(block.size()), static_cast<int>(n),
                                                dict(), static_cast<int>(kDictionary.size()));
  if (got < 0) throw decompression_error("malformed block");
  value::SortKeyReader reader(std::span<const uint8_t>(out.data(), static_cast<size_t>(got)));
  value::QuorvaValue v = value::read_sort_key(reader);
  if (!reader.at_end()) throw errors::Error("trailing bytes");
  return ResolvedDocument::from_database(tablet_id, v);
}

}  // namespace v1

}  // namespace quorva::mysql::document_encoding
