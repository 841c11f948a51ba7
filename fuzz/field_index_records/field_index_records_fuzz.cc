// Fuzz target for the stored records of the field indexes. The input is read three ways:
// - as a stored token set: reading either fails with a StoredDocumentError or gives a set that
//   writes and reads back as itself;
// - as a numeric index key: an integer key that decodes encodes back to the same bytes; a float
//   key's decoded value encodes to a key of the same value and offset;
// - as a geohash: a hash that decodes gives a cell inside the world, and the encoding of its
//   centre at the hash's length is the hash itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vector_engine/segment/index/field_index/full_text_index/stored_document.h"
#include "vector_engine/segment/index/field_index/geo_hash.h"
#include "vector_engine/segment/index/field_index/key_encoding.h"

namespace {

using namespace quorva::segment;

void check(bool ok) {
  if (!ok) std::abort();
}

void stored_document(std::span<const uint8_t> bytes) {
  std::set<std::string> tokens;
  try {
    tokens = deserialize_document(bytes);
  } catch (const StoredDocumentError&) {
    return;
  }
  const auto again = serialize_document_tokens(tokens);
  check(deserialize_document(again) == tokens);
}

void numeric_key(std::string_view key) {
  if (auto d = key_encoding::decode_key<int64_t>(key)) {
    check(key_encoding::encode_key<int64_t>(d->first, d->second) == key);
  }
  if (auto d = key_encoding::decode_key<double>(key)) {
    // Decoding folds some forms (NaN payloads, zeros, sign bits that disagree with the class):
    // what it gives encodes to a key that decodes to the same value and offset.
    const std::string back = key_encoding::encode_key<double>(d->first, d->second);
    const auto again = key_encoding::decode_key<double>(back);
    check(again && again->second == d->second);
    check(std::isnan(d->first) ? std::isnan(again->first) : again->first == d->first);
    check(back.substr(9) == key.substr(9));
  }
}

void geohash(std::string_view hash) {
  const auto r = geo_hash::decode_bbox(hash);
  if (!r) return;
  check(r->min_lon >= -180 && r->max_lon <= 180 && r->min_lat >= -90 && r->max_lat <= 90);
  check(r->min_lon < r->max_lon && r->min_lat < r->max_lat);
  const auto c = *geo_hash::decode(hash);
  check(geo_hash::encode(c.lon, c.lat, hash.size()) == hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  stored_document(bytes);
  numeric_key(text);
  geohash(text.substr(0, std::min<size_t>(size, 12)));
  return 0;
}
