#pragma once
// The OpenSSL handles the key families share, and the writer of the envelope they export
// private keys in.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string_view>

#include "isolate/ops/subtle_crypto/convert.h"

namespace quorva::isolate::subtle_crypto {

struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The PrivateKeyInfo (DER) of `pkey`; `family` ("EC", "RSA") names the key in the internal error.
ByteString write_pkcs8(EVP_PKEY* pkey, std::string_view family);

}  // namespace quorva::isolate::subtle_crypto
