// ECDSA (FIPS 186-4) and ECDH (SEC 1 section 3.3.1) on P-256, P-384 and P-521: key import from
// "raw", "spki", "pkcs8" and "jwk", generation, export, signatures as r || s, and ECDH bits.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"
#include "isolate/ops/subtle_crypto/der.h"
#include "isolate/ops/subtle_crypto/ossl.h"

namespace quorva::isolate::subtle_crypto {

namespace {

struct GroupDeleter {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupDeleter>;
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointDeleter>;
struct SigDeleter {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Sig = std::unique_ptr<ECDSA_SIG, SigDeleter>;

constexpr uint8_t kIdEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

struct Curve {
  int nid;
  const char* group_name;
  std::vector<uint8_t> oid;
  size_t n;
  const char* alg;
};

const Curve& curve(NamedCurve c) {
  static const Curve curves[] = {
      {NID_X9_62_prime256v1, "prime256v1", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32,
       "ES256"},
      {NID_secp384r1, "secp384r1", {0x2B, 0x81, 0x04, 0x00, 0x22}, 48, "ES384"},
      {NID_secp521r1, "secp521r1", {0x2B, 0x81, 0x04, 0x00, 0x23}, 66, "ES512"},
  };
  return curves[static_cast<size_t>(c)];
}

std::optional<NamedCurve> curve_by_group_name(std::string_view name) {
  for (NamedCurve c : {NamedCurve::P256, NamedCurve::P384, NamedCurve::P521}) {
    if (curve(c).group_name == name) return c;
  }
  return std::nullopt;
}

std::optional<NamedCurve> curve_by_oid(std::span<const uint8_t> oid) {
  for (NamedCurve c : {NamedCurve::P256, NamedCurve::P384, NamedCurve::P521}) {
    const auto& o = curve(c).oid;
    if (std::equal(oid.begin(), oid.end(), o.begin(), o.end())) return c;
  }
  return std::nullopt;
}

Group group_of(NamedCurve c) {
  Group g(EC_GROUP_new_by_curve_name(curve(c).nid));
  if (!g) internal_error("failed to make the curve group", true);
  return g;
}

ByteString uncompressed(const EC_GROUP* group, const EC_POINT* point) {
  ByteString out(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0,
                                    nullptr));
  if (out.empty() || EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                        out.size(), nullptr) != out.size()) {
    internal_error("failed to encode an EC point", true);
  }
  return out;
}

// The point of `octets` on the curve, as its uncompressed encoding; none when refused.
std::optional<ByteString> decode_point(NamedCurve c, std::span<const uint8_t> octets) {
  Group g = group_of(c);
  Point p(EC_POINT_new(g.get()));
  if (!p) internal_error("failed to make an EC point", true);
  if (octets.empty() ||
      EC_POINT_oct2point(g.get(), p.get(), octets.data(), octets.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(g.get(), p.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  return uncompressed(g.get(), p.get());
}

// A key of the curve from its uncompressed public point and, for a private key, its scalar.
Pkey build(NamedCurve c, const ByteString& point, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  bool ok = bld &&
            OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                            curve(c).group_name, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size()) == 1;
  if (priv != nullptr) {
    ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1;
  }
  if (!ok) internal_error("failed to build EC parameters", true);
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return Pkey(out);
}

ByteString public_point(const EVP_PKEY* pkey, NamedCurve c) {
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) != 1) {
    internal_error("EC key without its public point", true);
  }
  ByteString octets(n);
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, octets.data(), n, &n) != 1) {
    internal_error("EC key without its public point", true);
  }
  auto point = decode_point(c, octets);
  if (!point) internal_error("EC key with an invalid public point");
  return *point;
}

void check_usages(const KeyUsages& usages, EcAlgorithm name, bool private_key) {
  bool ok;
  if (name == EcAlgorithm::Ecdsa) {
    ok = usages.all_in({private_key ? KeyUsage::Sign : KeyUsage::Verify});
  } else {
    ok = private_key ? usages.all_in({KeyUsage::DeriveKey, KeyUsage::DeriveBits})
                     : usages.empty();
  }
  if (!ok) dom_error("SyntaxError", "invalid key_usages");
}

CryptoKey make_key(bool private_key, Pkey pkey, EcAlgorithm name, NamedCurve c, bool extractable,
                   KeyUsages usages) {
  if (private_key) {
    return CryptoKey(KeyType::Private, extractable,
                     EcPrivateMaterial{EcPrivateKey{std::move(pkey)}, EcKeyAlgorithm{name, c}},
                     std::move(usages));
  }
  return CryptoKey(KeyType::Public, extractable,
                   EcPublicMaterial{EcPublicKey{std::move(pkey)}, EcKeyAlgorithm{name, c}},
                   std::move(usages));
}

std::optional<ByteString> decode_exact(const std::optional<std::string>& member, size_t n) {
  if (!member) return std::nullopt;
  auto bytes = encoding::base64url_decode_bytes(*member);
  if (!bytes || bytes->size() != n) return std::nullopt;
  return bytes;
}

}  // namespace

CryptoKey ec_import_key(ImportKeyInput input, EcAlgorithm name, NamedCurve c, bool extractable,
                        KeyUsages usages) {
  if (auto* raw = std::get_if<RawInput>(&input)) {
    check_usages(usages, name, false);
    auto point = decode_point(c, raw->bytes);
    Pkey key = point ? build(c, *point, nullptr) : nullptr;
    if (!key) dom_error("DataError", "invalid EC public key");
    return make_key(false, std::move(key), name, c, extractable, std::move(usages));
  }
  if (auto* spki = std::get_if<SpkiInput>(&input)) {
    check_usages(usages, name, false);
    auto info = der::parse_spki(spki->bytes);
    if (!info || (info->algorithm.parameters && info->algorithm.parameters->tag != der::kOid)) {
      dom_error("DataError", "invalid SubjectPublicKeyInfo document");
    }
    const auto& oid = info->algorithm.oid;
    if (!std::equal(oid.begin(), oid.end(), std::begin(kIdEcPublicKey),
                    std::end(kIdEcPublicKey))) {
      dom_error("DataError", "algorithm oid is not id-ecPublicKey");
    }
    std::optional<NamedCurve> named =
        info->algorithm.parameters ? curve_by_oid(info->algorithm.parameters->content)
                                   : std::nullopt;
    if (!named) dom_error("DataError", "unknown ECParameters");
    if (*named != c) dom_error("DataError", "EC curve mismatch");
    auto point = info->unused_bits == 0 ? decode_point(c, info->public_key) : std::nullopt;
    Pkey key = point ? build(c, *point, nullptr) : nullptr;
    if (!key) dom_error("DataError", "invalid SubjectPublicKey");
    return make_key(false, std::move(key), name, c, extractable, std::move(usages));
  }
  if (auto* pkcs8 = std::get_if<Pkcs8Input>(&input)) {
    check_usages(usages, name, true);
    const unsigned char* p = pkcs8->bytes.data();
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8->bytes.size()));
    EVP_PKEY* parsed = info == nullptr ? nullptr : EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (parsed == nullptr) {
      ERR_clear_error();
      dom_error("DataError", "invalid PublicKeyInfo");
    }
    Pkey key(parsed);
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) dom_error("DataError", "not an EC key");
    char group[64] = {0};
    size_t group_len = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_len) != 1 ||
        curve_by_group_name(std::string_view(group, group_len)) != c) {
      ERR_clear_error();
      dom_error("DataError", "EC curve mismatch");
    }
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1) {
      ERR_clear_error();
      dom_error("DataError", "invalid EC key");
    }
    return make_key(true, std::move(key), name, c, extractable, std::move(usages));
  }
  const JsonWebKey& jwk = std::get<JsonWebKey>(input);
  const bool private_key = jwk.d.has_value();
  check_usages(usages, name, private_key);
  jwk.check_kty("EC");
  jwk.check_key_ops_and_use(usages, "sig");
  jwk.check_ext(extractable);
  if (!jwk.crv || *jwk.crv != name_of(c)) dom_error("DataError", "EC curve mismatch");
  jwk.check_alg_oneof({curve(c).alg});
  const size_t n = curve(c).n;
  auto x = decode_exact(jwk.x, n);
  auto y = decode_exact(jwk.y, n);
  if (!x || !y) dom_error("DataError", "invalid EC public key coordinates");
  ByteString octets{0x04};
  octets.insert(octets.end(), x->begin(), x->end());
  octets.insert(octets.end(), y->begin(), y->end());
  auto point = decode_point(c, octets);
  if (!point) dom_error("DataError", "invalid EC public key coordinates");
  if (!private_key) {
    Pkey key = build(c, *point, nullptr);
    if (!key) dom_error("DataError", "invalid EC public key coordinates");
    return make_key(false, std::move(key), name, c, extractable, std::move(usages));
  }
  auto d = decode_exact(jwk.d, n);
  if (!d) dom_error("DataError", "invalid EC private key");
  Bn scalar(BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr));
  OPENSSL_cleanse(d->data(), d->size());
  Pkey key = scalar ? build(c, *point, scalar.get()) : nullptr;
  if (!key) dom_error("DataError", "invalid EC private key");
  return make_key(true, std::move(key), name, c, extractable, std::move(usages));
}

CryptoKeyPair ec_generate_keypair(EcAlgorithm name, NamedCurve c, bool extractable,
                                  KeyUsages usages) {
  const bool ok = name == EcAlgorithm::Ecdh
                      ? usages.all_in({KeyUsage::DeriveKey, KeyUsage::DeriveBits})
                      : usages.all_in({KeyUsage::Sign, KeyUsage::Verify});
  if (!ok) dom_error("SyntaxError", "invalid key_usages");
  KeyUsages private_usages = name == EcAlgorithm::Ecdh ? usages : usages.only({KeyUsage::Sign});
  KeyUsages public_usages =
      name == EcAlgorithm::Ecdh ? KeyUsages() : usages.only({KeyUsage::Verify});
  Pkey private_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve(c).group_name));
  if (!private_key) internal_error("failed to generate an EC key", true);
  Pkey public_key = build(c, public_point(private_key.get(), c), nullptr);
  if (!public_key) internal_error("failed to copy the EC public key", true);
  return CryptoKeyPair{
      make_key(true, std::move(private_key), name, c, extractable, std::move(private_usages)),
      make_key(false, std::move(public_key), name, c, true, std::move(public_usages))};
}

KeyData ec_export_private(const EcPrivateMaterial& key, KeyFormat format) {
  EVP_PKEY* pkey = key.key.pkey.get();
  const NamedCurve c = key.algorithm.named_curve;
  switch (format) {
    case KeyFormat::Raw:
    case KeyFormat::Spki:
      dom_error("InvalidAccessError", "invalid export format for EC private key");
    case KeyFormat::Pkcs8:
      return write_pkcs8(pkey, "EC");
    case KeyFormat::Jwk:
      break;
  }
  const size_t n = curve(c).n;
  const ByteString point = public_point(pkey, c);
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) {
    internal_error("EC key without its scalar", true);
  }
  Bn scalar(priv);
  ByteString d(n);
  if (BN_bn2binpad(scalar.get(), d.data(), static_cast<int>(n)) < 0) {
    internal_error("EC scalar too long");
  }
  JsonWebKey jwk;
  jwk.kty = "EC";
  jwk.crv = std::string(name_of(c));
  jwk.x = encoding::base64url_encode(std::span(point).subspan(1, n));
  jwk.y = encoding::base64url_encode(std::span(point).subspan(1 + n, n));
  jwk.d = encoding::base64url_encode(d);
  OPENSSL_cleanse(d.data(), d.size());
  return jwk;
}

KeyData ec_export_public(const EcPublicMaterial& key, KeyFormat format) {
  const NamedCurve c = key.algorithm.named_curve;
  const ByteString point = public_point(key.key.pkey.get(), c);
  switch (format) {
    case KeyFormat::Pkcs8:
      dom_error("InvalidAccessError", "invalid export format for EC public key");
    case KeyFormat::Raw:
      return point;
    case KeyFormat::Spki: {
      ByteString alg = der::tlv(der::kOid, kIdEcPublicKey);
      ByteString params = der::tlv(der::kOid, curve(c).oid);
      alg.insert(alg.end(), params.begin(), params.end());
      ByteString bits{0};
      bits.insert(bits.end(), point.begin(), point.end());
      ByteString body = der::tlv(der::kSequence, alg);
      ByteString bit_string = der::tlv(der::kBitString, bits);
      body.insert(body.end(), bit_string.begin(), bit_string.end());
      return der::tlv(der::kSequence, body);
    }
    case KeyFormat::Jwk:
      break;
  }
  const size_t n = curve(c).n;
  JsonWebKey jwk;
  jwk.kty = "EC";
  jwk.crv = std::string(name_of(c));
  jwk.x = encoding::base64url_encode(std::span(point).subspan(1, n));
  jwk.y = encoding::base64url_encode(std::span(point).subspan(1 + n, n));
  return jwk;
}

ByteString ec_sign(const EcPrivateMaterial& key, CryptoHash hash, const ByteString& data) {
  if (key.algorithm.name != EcAlgorithm::Ecdsa) {
    dom_error("InvalidAccessError", "invalid algorithm for key");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, message_digest(hash), nullptr,
                                 key.key.pkey.get()) != 1) {
    internal_error("failed to create an ECDSA signing context", true);
  }
  const size_t n = curve(key.algorithm.named_curve).n;
  size_t length = 0;
  ByteString der;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) == 1) {
    der.assign(length, 0);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, data.data(), data.size()) == 1) {
      der.resize(length);
      const unsigned char* p = der.data();
      Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
      ByteString out(2 * n);
      if (sig &&
          BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(n)) >= 0 &&
          BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + n, static_cast<int>(n)) >= 0) {
        return out;
      }
    }
  }
  ERR_clear_error();
  dom_error("OperationError", "ECDSA signing failed");
}

bool ec_verify(const EcPublicMaterial& key, CryptoHash hash, const ByteString& data,
               const ByteString& signature) {
  if (key.algorithm.name != EcAlgorithm::Ecdsa) {
    dom_error("InvalidAccessError", "invalid algorithm for key");
  }
  const size_t n = curve(key.algorithm.named_curve).n;
  if (signature.size() != 2 * n) return false;
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(n), nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + n, static_cast<int>(n), nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    internal_error("failed to build an ECDSA signature", true);
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len < 0) internal_error("failed to encode an ECDSA signature", true);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, message_digest(hash), nullptr,
                                   key.key.pkey.get()) != 1) {
    internal_error("failed to create an ECDSA verification context", true);
  }
  const int result = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len), data.data(),
                                      data.size());
  ERR_clear_error();
  if (result == 1) return true;
  if (result == 0) return false;
  dom_error("OperationError", "ECDSA verification failed");
}

ByteString ec_derive_bits(const CryptoKey& peer, const CryptoKey& base,
                          std::optional<uint64_t> length) {
  const auto* own = base.as<EcPrivateMaterial>();
  if (own == nullptr) dom_error("InvalidAccessError", "Base key must be an EC private key");
  if (own->algorithm.name != EcAlgorithm::Ecdh) {
    dom_error("InvalidAccessError", "Base key algorithm must be ECDH");
  }
  const auto* other = peer.as<EcPublicMaterial>();
  if (other == nullptr) dom_error("InvalidAccessError", "Public key must be an EC public key");
  if (other->algorithm.name != EcAlgorithm::Ecdh) {
    dom_error("InvalidAccessError", "Public key algorithm must be ECDH");
  }
  if (own->algorithm.named_curve != other->algorithm.named_curve) {
    dom_error("InvalidAccessError", "Private and public keys must use the same curve");
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own->key.pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other->key.pkey.get()) != 1) {
    internal_error("failed to set up ECDH", true);
  }
  size_t size = 0;
  ByteString secret;
  bool ok = EVP_PKEY_derive(ctx.get(), nullptr, &size) == 1;
  if (ok) {
    secret.assign(size, 0);
    ok = EVP_PKEY_derive(ctx.get(), secret.data(), &size) == 1;
    secret.resize(size);
  }
  if (!ok) {
    ERR_clear_error();
    dom_error("OperationError", "ECDH key derivation failed");
  }
  if (!length) return secret;
  if (*length % 8 != 0) dom_error("OperationError", "length must be a multiple of 8");
  const uint64_t available = uint64_t{8} * secret.size();
  if (*length > available) {
    dom_error("OperationError", fmt::format("requested length {} exceeds shared secret length {}",
                                            *length, available));
  }
  secret.resize(*length / 8);
  return secret;
}

}  // namespace quorva::isolate::subtle_crypto
