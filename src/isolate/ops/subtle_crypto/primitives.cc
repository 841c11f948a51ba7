// The digests and the random generator the families share.
#include <openssl/rand.h>

#include "isolate/ops/subtle_crypto/algorithms.h"

namespace quorva::isolate::subtle_crypto {

const EVP_MD* message_digest(CryptoHash hash) {
  switch (hash) {
    case CryptoHash::Sha1:
      return EVP_sha1();
    case CryptoHash::Sha256:
      return EVP_sha256();
    case CryptoHash::Sha384:
      return EVP_sha384();
    case CryptoHash::Sha512:
      return EVP_sha512();
  }
  internal_error("unknown hash");
}

ByteString random_bytes(size_t n) {
  ByteString out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    internal_error("the random generator failed", true);
  }
  return out;
}

}  // namespace quorva::isolate::subtle_crypto
