#include "isolate/ops/subtle_crypto/der.h"

namespace quorva::isolate::subtle_crypto::der {

std::optional<Tlv> Reader::next() {
  if (data_.size() - pos_ < 2) return std::nullopt;
  const uint8_t tag = data_[pos_];
  // Multi-byte tags never occur in these structures.
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  size_t at = pos_ + 1;
  size_t length = data_[at++];
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || data_.size() - at < count) return std::nullopt;
    if (data_[at] == 0) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data_[at++];
    if (length < 0x80) return std::nullopt;
  }
  if (data_.size() - at < length) return std::nullopt;
  pos_ = at + length;
  return Tlv{tag, data_.subspan(at, length)};
}

std::optional<Tlv> Reader::next_if(uint8_t tag) {
  if (pos_ >= data_.size() || data_[pos_] != tag) return std::nullopt;
  return next();
}

namespace {

std::optional<AlgorithmIdentifier> algorithm_identifier(const Tlv& t) {
  if (t.tag != kSequence) return std::nullopt;
  Reader r(t.content);
  auto oid = r.next_if(kOid);
  if (!oid || oid->content.empty()) return std::nullopt;
  AlgorithmIdentifier out{oid->content, std::nullopt};
  if (!r.done()) {
    out.parameters = r.next();
    if (!out.parameters) return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SubjectPublicKeyInfo> parse_spki(std::span<const uint8_t> bytes) {
  Reader outer(bytes);
  auto seq = outer.next_if(kSequence);
  if (!seq || !outer.done()) return std::nullopt;
  Reader r(seq->content);
  auto alg_tlv = r.next();
  if (!alg_tlv) return std::nullopt;
  auto alg = algorithm_identifier(*alg_tlv);
  auto bits = r.next_if(kBitString);
  if (!alg || !bits || !r.done() || bits->content.empty()) return std::nullopt;
  const uint8_t unused = bits->content[0];
  if (unused > 7 || (unused > 0 && bits->content.size() == 1)) return std::nullopt;
  return SubjectPublicKeyInfo{*alg, unused, bits->content.subspan(1)};
}

std::optional<PrivateKeyInfo> parse_pkcs8(std::span<const uint8_t> bytes) {
  Reader outer(bytes);
  auto seq = outer.next_if(kSequence);
  if (!seq || !outer.done()) return std::nullopt;
  Reader r(seq->content);
  auto version = r.next_if(kInteger);
  if (!version || version->content.size() != 1 || version->content[0] > 1) return std::nullopt;
  auto alg_tlv = r.next();
  if (!alg_tlv) return std::nullopt;
  auto alg = algorithm_identifier(*alg_tlv);
  auto key = r.next_if(kOctetString);
  if (!alg || !key) return std::nullopt;
  PrivateKeyInfo out{version->content[0], *alg, key->content, std::nullopt};
  // [0] attributes, then [1] publicKey (version 2 only).
  if (!r.done()) (void)r.next_if(0xA0);
  if (!r.done()) {
    auto pub = r.next_if(0x81);
    if (!pub || out.version != 1 || pub->content.empty() || pub->content[0] != 0) {
      return std::nullopt;
    }
    out.public_key = pub->content.subspan(1);
  }
  if (!r.done()) return std::nullopt;
  return out;
}

Bytes tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

namespace {
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

Bytes spki(std::span<const uint8_t> oid, std::span<const uint8_t> key) {
  Bytes bits{0};
  bits.insert(bits.end(), key.begin(), key.end());
  return tlv(kSequence, concat({tlv(kSequence, tlv(kOid, oid)), tlv(kBitString, bits)}));
}

Bytes pkcs8(std::span<const uint8_t> oid, std::span<const uint8_t> private_key) {
  const uint8_t zero[] = {0};
  return tlv(kSequence, concat({tlv(kInteger, zero), tlv(kSequence, tlv(kOid, oid)),
                                tlv(kOctetString, private_key)}));
}

}  // namespace quorva::isolate::subtle_crypto::der
