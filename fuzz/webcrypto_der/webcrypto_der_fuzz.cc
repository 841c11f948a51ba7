// Fuzz target for the DER readers of the key envelopes that importKey takes ("spki" and "pkcs8"
// bytes from user code). Every input is read three ways:
// - element by element: each element's content lies inside the input, after its header;
// - as a SubjectPublicKeyInfo: a structure that reads writes back as exactly the input (the reader
//   takes minimal definite lengths only, so there is one encoding of what it read);
// - as a PrivateKeyInfo: what it reads lies inside the input, and a version 1 document without
//   parameters, attributes or public key writes back as exactly the input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "isolate/ops/subtle_crypto/der.h"

namespace der = quorva::isolate::subtle_crypto::der;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  if (part.empty()) return;
  check(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

der::Bytes cat(const der::Bytes& a, const der::Bytes& b) {
  der::Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  der::Reader r(in);
  const uint8_t* last_end = in.data();
  while (auto t = r.next()) {
    check_inside(t->content, in);
    // Contents come in order, each after its own header.
    check(t->content.empty() || t->content.data() >= last_end + 2);
    if (!t->content.empty()) last_end = t->content.data() + t->content.size();
  }

  if (auto spki = der::parse_spki(in)) {
    check_inside(spki->algorithm.oid, in);
    check_inside(spki->public_key, in);
    check(spki->unused_bits <= 7);
    der::Bytes alg = der::tlv(der::kOid, spki->algorithm.oid);
    if (spki->algorithm.parameters) {
      check_inside(spki->algorithm.parameters->content, in);
      alg = cat(alg, der::tlv(spki->algorithm.parameters->tag, spki->algorithm.parameters->content));
    }
    der::Bytes bits{spki->unused_bits};
    bits.insert(bits.end(), spki->public_key.begin(), spki->public_key.end());
    const der::Bytes again =
        der::tlv(der::kSequence, cat(der::tlv(der::kSequence, alg), der::tlv(der::kBitString, bits)));
    check(again == der::Bytes(in.begin(), in.end()));
    if (!spki->algorithm.parameters && spki->unused_bits == 0) {
      check(der::spki(spki->algorithm.oid, spki->public_key) == again);
    }
  }

  if (auto pkcs8 = der::parse_pkcs8(in)) {
    check(pkcs8->version <= 1);
    check_inside(pkcs8->algorithm.oid, in);
    check_inside(pkcs8->private_key, in);
    if (pkcs8->public_key) {
      check(pkcs8->version == 1);
      check_inside(*pkcs8->public_key, in);
    }
    if (pkcs8->algorithm.parameters) check_inside(pkcs8->algorithm.parameters->content, in);
    const der::Bytes plain = der::pkcs8(pkcs8->algorithm.oid, pkcs8->private_key);
    if (pkcs8->version == 0 && !pkcs8->algorithm.parameters) {
      // Equal, or the input also held attributes.
      check(plain == der::Bytes(in.begin(), in.end()) || in.size() > plain.size());
    }
  }
  return 0;
}
