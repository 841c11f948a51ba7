// "crypto/subtle/digest": SHA-1, SHA-256, SHA-384 and SHA-512 on OpenSSL.
#include <openssl/evp.h>

#include <memory>

#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

[[noreturn]] void not_supported() {
  throw errors::Error(
      JsException::dom_exception("Unrecognized algorithm name", "NotSupportedError"));
}

// The digest named by an algorithm identifier: a name, or an object with a `name` member; names
// match without regard to ASCII case.
const EVP_MD* digest_algorithm(const OpCall& call) {
  v8::Local<v8::Value> algorithm = call.arg(1);
  v8::Local<v8::Value> name = algorithm;
  if (algorithm->IsObject()) {
    if (!algorithm.As<v8::Object>()
             ->Get(call.context, v8_string(call.isolate, "name"))
             .ToLocal(&name)) {
      throw errors::Error("reading the algorithm's name threw");
    }
    if (!name->IsString()) {
      throw errors::Error(JsException::type_error("Algorithm: name: Missing or not a string"));
    }
  }
  if (!name->IsString()) not_supported();
  v8::String::Utf8Value text(call.isolate, name);
  std::string_view n(*text, static_cast<size_t>(text.length()));
  if (same_ascii_case_insensitive(n, "SHA-1")) return EVP_sha1();
  if (same_ascii_case_insensitive(n, "SHA-256")) return EVP_sha256();
  if (same_ascii_case_insensitive(n, "SHA-384")) return EVP_sha384();
  if (same_ascii_case_insensitive(n, "SHA-512")) return EVP_sha512();
  not_supported();
}

}  // namespace

void op_crypto_subtle_digest(const OpCall& call) {
  const EVP_MD* md = digest_algorithm(call);
  Bytes data = read_arg<Bytes>(call, "op_crypto_subtle_digest", 2);
  OwnedArrayBuffer out;
  out.bytes.resize(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(data.bytes.data(), data.bytes.size(), out.bytes.data(), &length, md, nullptr) !=
          1 ||
      length != out.bytes.size()) {
    throw errors::Error("EVP_Digest failed");
  }
  finish(call, std::move(out));
}

}  // namespace quorva::isolate::ops
