// crypto.subtle in real queries and actions: the readers of algorithms, hashes, usages, formats
// and dictionaries with their messages, key objects and the store, each family's behaviour and
// failures in check order, and the randomness rule of the environments.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "isolate/ops/subtle_crypto/tests/cross_check.h"
#include "isolate/ops/subtle_crypto/tests/web_crypto_util.h"

namespace quorva::isolate::subtle_crypto::testing {
namespace {
namespace web_crypto_test {

class WebCryptoTest : public WebCryptoFixture {};

void expect_cases(const json::Value& got, const std::vector<Case>& list) {
  ASSERT_TRUE(got.is_array()) << json::to_string(got);
  const json::Array& out = got.as_array();
  ASSERT_EQ(out.size(), list.size()) << json::to_string(got);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(out[i].as_string(), list[i].expected) << list[i].expr;
  }
}

constexpr std::string_view kHmacKey =
    "const raw = new Uint8Array(32).fill(7);"
    "const hmac = await subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, true,"
    " ['sign', 'verify']);"
    "const aes = await subtle.importKey('raw', new Uint8Array(16), 'AES-GCM', true,"
    " ['encrypt', 'decrypt']);";

TEST_P(WebCryptoTest, AlgorithmNamesAndHashes) {
  const std::vector<Case> list = {
      // Names pick the member without regard to case; hashes likewise, in every form.
      {"hex(await subtle.digest('sha-256', new Uint8Array(0))).slice(0, 8)", "e3b0c442"},
      {"hex(await subtle.digest({ name: 'SHA-256' }, new Uint8Array(0))).slice(0, 8)", "e3b0c442"},
      {"hex(await subtle.digest(new String('Sha-1'), text('abc')))",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"subtle.digest(new Map([['name', 'SHA-384']]), text('')).then(b => b.byteLength)", "48"},
      {"subtle.digest({ other: 1, name: 'sha-512' }, text('')).then(b => b.byteLength)", "64"},
      {"subtle.digest('sha-999', text(''))",
       "Error Error: unknown variant `SHA-999`, expected one of `SHA-1`, `SHA-256`, `SHA-384`, "
       "`SHA-512`"},
      {"subtle.digest({ name: undefined }, text(''))", "Error Error: missing field `name`"},
      {"subtle.digest({ name: 5 }, text(''))",
       "Error Error: invalid type: integer `5`, expected a string"},
      {"subtle.digest(256, text(''))",
       "Error Error: invalid type: integer `256`, expected a string or object with a `name` key"},
      {"subtle.digest(1.5, text(''))",
       "Error Error: invalid type: floating point `1.5`, expected a string or object with a "
       "`name` key"},
      {"subtle.digest(null, text(''))",
       "Error Error: invalid type: unit value, expected a string or object with a `name` key"},
      {"subtle.digest(true, text(''))",
       "Error Error: invalid type: boolean `true`, expected a string or object with a `name` "
       "key"},
      {"subtle.digest([], text(''))",
       "Error Error: invalid type: sequence, expected a string or object with a `name` key"},
      {"subtle.digest(new Uint8Array(1), text(''))",
       "Error Error: invalid type: byte array, expected a string or object with a `name` key"},
      {"subtle.digest('SHA-1', 'abc')", "Error Error: invalid type: string \"abc\", expected a buffer"},
      {"subtle.digest('SHA-1')",
       "TypeError TypeError: Failed to execute 'digest' on 'SubtleCrypto': 2 arguments required, "
       "but only 1 present."},
      // Unknown names: InvalidAccessError for sign, NotSupportedError (lower-cased) for generation.
      {"subtle.sign('Foo', hmac, text(''))", "DOMException InvalidAccessError: invalid algorithm for key"},
      {"subtle.generateKey({ name: 'Foo' }, true, ['sign'])",
       "DOMException NotSupportedError: Unrecognized or invalid algorithm foo"},
      {"subtle.generateKey({}, true, ['sign'])",
       "DOMException NotSupportedError: Unrecognized or invalid algorithm undefined"},
      {"subtle.generateKey('hkdf', true, ['deriveBits'])",
       "DOMException NotSupportedError: Unrecognized or invalid algorithm hkdf"},
      {"subtle.sign(42, hmac, text(''))",
       "DOMException NotSupportedError: Unrecognized or invalid algorithm"},
      {"subtle.sign({ get name() { throw new RangeError('no') } }, hmac, text(''))",
       "TypeError TypeError: 'name' missing in algorithm"},
      {"subtle.sign({ name: { toString() { throw new RangeError('mine') } } }, hmac, text(''))",
       "RangeError RangeError: mine"},
      {"subtle.sign('hMaC', hmac, text('')).then(b => b.byteLength)", "32"},
      // A dictionary's own `name` needs the canonical spelling.
      {"subtle.importKey('raw', new Uint8Array(65), { name: 'ecdsa', namedCurve: 'P-256' }, true,"
       " ['verify'])",
       "Error Error: unknown variant `ecdsa`, expected `ECDSA` or `ECDH`"},
      {"subtle.generateKey({ name: 'aes-gcm', length: 128 }, true, ['encrypt'])",
       "Error Error: unknown variant `aes-gcm`, expected one of `AES-CTR`, `AES-CBC`, `AES-GCM`"},
      {"subtle.importKey('raw', new Uint8Array(16), { name: 'aes-gcm' }, false, ['encrypt'])"
       ".then(k => k.algorithm.name)",
       "AES-GCM"},
      {"subtle.generateKey('HMAC', true, ['sign'])",
       "Error Error: invalid type: string \"HMAC\", expected struct HmacImportParams"},
      {"subtle.importKey('raw', raw, { name: 'HMAC' }, true, ['sign'])",
       "Error Error: missing field `hash`"},
  };
  expect_cases(in_query(cases_code(kHmacKey, list)), list);
}

TEST_P(WebCryptoTest, UsagesFormatsAndDictionaryMembers) {
  const std::string prelude = std::string(kHmacKey) +
                              "const gcm = (p) => subtle.encrypt({ name: 'AES-GCM', iv: new "
                              "Uint8Array(12), ...p }, aes, text('x')).then(b => b.byteLength);"
                              "const hkdf = await subtle.importKey('raw', raw, 'HKDF', false,"
                              " ['deriveBits']);"
                              "const pb = await subtle.importKey('raw', raw, 'PBKDF2', false,"
                              " ['deriveBits']);";
  const std::vector<Case> list = {
      {"subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-1' }, true, ['Sign'])",
       "Error Error: unknown variant `Sign`, expected one of `encrypt`, `decrypt`, `sign`, "
       "`verify`, `deriveKey`, `deriveBits`, `wrapKey`, `unwrapKey`"},
      {"subtle.importKey('RAW', raw, { name: 'HMAC', hash: 'SHA-1' }, true, ['sign'])",
       "Error Error: unknown variant `RAW`, expected one of `raw`, `pkcs8`, `spki`, `jwk`"},
      {"subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-1' }, true, [{ sign: 0 }, 'sign',"
       " new String('verify')])",
       "key secret true {\"name\":\"HMAC\",\"hash\":{\"name\":\"SHA-1\"},\"length\":256} "
       "sign,verify"},
      {"subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-1' }, true, [{ a: 1, b: 2 }])",
       "Error Error: invalid length 2, expected 1"},
      {"subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-1' }, true, 'sign')",
       "Error Error: invalid type: string \"sign\", expected a sequence"},
      {"subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-1' }, 1, ['sign'])"
       ".then(k => k.extractable)",
       "false"},
      // Integers: truncated, saturated, BigInts cut to the member's width.
      {"gcm({ tagLength: 1000 })",
       "DOMException NotSupportedError: tag length must be 128 bits"},
      {"gcm({ tagLength: 128.9, additionalData: null })", "17"},
      {"gcm({ tagLength: 384n })", "17"},
      {"gcm({ tagLength: '128' })", "Error Error: invalid type: string \"128\", expected an integer"},
      {"gcm({ iv: null })", "Error Error: invalid type: unit value, expected a buffer"},
      {"gcm({ iv: [0,0,0,0,0,0,0,0,0,0,0,0] })",
       "Error Error: invalid type: sequence, expected a buffer"},
      {"gcm({ iv: new DataView(new ArrayBuffer(20), 4, 12) })", "17"},
      {"gcm({ iv: new Uint8Array(20).subarray(2, 14) })", "17"},
      {"gcm({ iv: new Uint8Array(new SharedArrayBuffer(12)) })",
       "Error Error: invalid type: byte array, expected a buffer"},
      {"subtle.encrypt({ name: 'AES-GCM' }, aes, text('x'))", "Error Error: missing field `iv`"},
      {"subtle.encrypt(Object.create({ name: 'AES-GCM', get iv() { return new Uint8Array(12) } }),"
       " aes, text('x')).then(b => b.byteLength)",
       "17"},
      {"subtle.deriveBits({ name: 'HKDF' }, hkdf, 8)", "Error Error: missing field `hash`"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: raw, iterations: 1.9 }, pb, 8)"
       ".then(hex)",
       "00"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: raw, iterations: -5 }, pb, 8)",
       "DOMException OperationError: iterations cannot be zero"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: raw, iterations: 2n ** 32n + 1n"
       " }, pb, 8).then(hex)",
       "00"},
      {"subtle.generateKey({ name: 'ECDSA', namedCurve: 'p-256' }, true, ['sign'])",
       "Error Error: unknown variant `p-256`, expected one of `P-256`, `P-384`, `P-521`"},
      {"subtle.importKey('raw', new Uint8Array(65), { name: 'ECDH', namedCurve: { 'P-256': 1 } },"
       " true, [])",
       "DOMException DataError: invalid EC public key"},
      // Direct op calls: wrapping is refused at its fourth argument whatever it is.
      {"Quorva.op('crypto/subtle/wrapKey', 'raw', hmac, aes, 'AES-KW')",
       "Error Error: unknown variant `AES-KW`, there are no variants"},
      {"Quorva.op('crypto/subtle/unwrapKey', 'raw', new Uint8Array(1), aes, { x: 1 })",
       "Error Error: unknown variant `x`, there are no variants"},
  };
  expect_cases(in_query(cases_code(prelude, list)), list);
}

TEST_P(WebCryptoTest, KeyObjectsAndTheStore) {
  const std::string prelude = std::string(kHmacKey);
  const std::vector<Case> list = {
      {"Object.keys(hmac).join()", "type,extractable,algorithm,usages"},
      {"Object.prototype.toString.call(hmac)", "[object CryptoKey]"},
      {"hmac instanceof CryptoKey", "true"},
      {"(() => { try { new CryptoKey() } catch (e) { return e.message } })()", "Illegal constructor"},
      {"(() => { try { CryptoKey() } catch (e) { return e.message } })()", "Illegal constructor"},
      {"JSON.stringify(Object.getOwnPropertyDescriptor(hmac, 'type'))",
       "{\"value\":\"secret\",\"writable\":false,\"enumerable\":true,\"configurable\":false}"},
      {"Object.getPrototypeOf(hmac.algorithm) === null && Object.getPrototypeOf(hmac.algorithm.hash)"
       " === null",
       "true"},
      // Script-side changes change nothing on the host.
      {"(hmac.usages.push('encrypt'), hmac.algorithm.name = 'AES-GCM', subtle.encrypt({ name:"
       " 'AES-GCM', iv: new Uint8Array(12) }, hmac, text('')))",
       "DOMException InvalidAccessError: CryptoKey does not have \"encrypt\" usage"},
      {"subtle.sign('HMAC', Object.setPrototypeOf(await subtle.importKey('raw', raw, { name:"
       " 'HMAC', hash: 'SHA-1' }, false, ['sign']), null), text(''))",
       "TypeError TypeError: not of type CryptoKey"},
      {"subtle.sign('HMAC', { type: 'secret' }, text(''))",
       "TypeError TypeError: not of type CryptoKey"},
      {"subtle.sign('HMAC', aes, text(''))",
       "DOMException InvalidAccessError: CryptoKey does not have \"sign\" usage"},
      {"subtle.sign('HMAC', await subtle.importKey('raw', new Uint8Array(16), 'AES-CTR', true,"
       " ['encrypt']), text(''))",
       "DOMException InvalidAccessError: CryptoKey does not have \"sign\" usage"},
      {"subtle.exportKey('jwk', hmac).then(j => Object.keys(j).join() + ' ' + j.key_ops.join() +"
       " ' ' + (Object.getPrototypeOf(j) === null))",
       "kty,key_ops,alg,ext,k sign,verify true"},
      {"subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-1' }, true, [])",
       "DOMException SyntaxError: invalid key usages"},
      {"subtle.exportKey('raw', await subtle.importKey('raw', raw, 'HKDF', false, ['deriveKey']))",
       "DOMException InvalidAccessError: key is not extractable"},
      {"subtle.importKey('jwk', raw, { name: 'HMAC', hash: 'SHA-1' }, true, ['sign'])",
       "TypeError TypeError: wrong keyData for format Jwk"},
      {"subtle.importKey('spki', { kty: 'oct' }, { name: 'HMAC', hash: 'SHA-1' }, true, ['sign'])",
       "TypeError TypeError: wrong keyData for format Spki"},
  };
  expect_cases(in_query(cases_code(prelude, list)), list);

  // A plain object inheriting from the class is no key: the run ends as an internal error.
  std::string failure;
  try {
    failure = query_error(
        "await subtle.sign('HMAC', Object.create(CryptoKey.prototype), new Uint8Array(1));");
  } catch (const errors::Error& e) {
    failure = e.chain();
  }
  EXPECT_TRUE(failure.find("missing internal field") != std::string::npos ||
              failure.find("internal error") != std::string::npos)
      << failure;
}

// Runs `check` (JS: an async function of one record giving true when it agrees) over the records
// in a query; every record must agree, and there must be some.
void expect_all_agree(WebCryptoFixture& f, const std::vector<Record>& records,
                      std::string_view check, std::string_view prelude = "") {
  ASSERT_FALSE(records.empty());
  const std::string code = std::string(prelude) + "\nconst V = " + records_json(records) +
                           ";\nconst check = " + std::string(check) +
                           ";\nconst bad = [];\nfor (const v of V) { const r = await attempt(() "
                           "=> check(v)); if (r !== 'true') bad.push(JSON.stringify(v).slice(0, "
                           "160) + ' -> ' + r); }\nreturn bad.length + ' of ' + V.length + "
                           "(bad.length ? ': ' + bad.slice(0, 3).join(' | ') : '');";
  const json::Value out = f.in_query(code);
  EXPECT_EQ(out.as_string(), "0 of " + std::to_string(records.size()));
}

std::vector<Record> where(std::vector<Record> records,
                          const std::function<bool(const Record&)>& keep) {
  std::erase_if(records, [&](const Record& r) { return !keep(r); });
  return records;
}

std::string get(const Record& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? std::string() : it->second;
}

TEST_P(WebCryptoTest, HmacHkdfAndPbkdf2KnownAnswers) {
  const std::string d = vectors_dir();
  for (const auto& [file, hash] : std::vector<std::pair<std::string, std::string>>{
           {"HMAC/rfc-2202-sha1.txt", "SHA-1"},
           {"HMAC/rfc-4231-sha256.txt", "SHA-256"},
           {"HMAC/rfc-4231-sha384.txt", "SHA-384"},
           {"HMAC/rfc-4231-sha512.txt", "SHA-512"}}) {
    SCOPED_TRACE(file);
    auto records = where(read_records(d + "/" + file), [](const Record& r) {
      return !get(r, "Key").empty() && !get(r, "Msg").empty() && !get(r, "MD").empty();
    });
    expect_all_agree(*this, records,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.Key), { name: "
                     "'HMAC', hash: '" + hash + "' }, false, ['sign', 'verify']);"
                     "const mac = await subtle.sign('HMAC', k, unhex(v.Msg));"
                     "const short = unhex(v.MD).slice(1);"
                     "return hex(mac) === v.MD.toLowerCase() && await subtle.verify('HMAC', k, "
                     "unhex(v.MD), unhex(v.Msg)) && !(await subtle.verify('HMAC', k, short, "
                     "unhex(v.Msg))); }");
  }
  for (const auto& file : {"KDF/rfc-5869-HKDF-SHA1.txt", "KDF/rfc-5869-HKDF-SHA256.txt"}) {
    SCOPED_TRACE(file);
    auto records = where(read_records(d + "/" + file, "COUNT"),
                         [](const Record& r) { return !get(r, "OKM").empty(); });
    expect_all_agree(*this, records,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.IKM), 'HKDF', "
                     "false, ['deriveBits']);"
                     "const bits = await subtle.deriveBits({ name: 'HKDF', hash: v.Hash, salt: "
                     "unhex(v.salt ?? ''), info: unhex(v.info ?? '') }, k, Number(v.L) * 8);"
                     "return hex(bits) === v.OKM.toLowerCase(); }");
  }
  // The 2^24-iteration case is left to the slicing test.
  auto pbkdf2 = where(read_records(d + "/KDF/rfc-6070-PBKDF2-SHA1.txt"), [](const Record& r) {
    return !get(r, "DERIVED_KEY").empty() && std::stoul(get(r, "ITERATIONS")) <= 4096;
  });
  expect_all_agree(*this, pbkdf2,
                   "async (v) => { const t = (s) => text(s.replaceAll('\\\\0', '\\0'));"
                   "const k = await subtle.importKey('raw', t(v.PASSWORD), 'PBKDF2', false, "
                   "['deriveBits']);"
                   "const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: "
                   "t(v.SALT), iterations: Number(v.ITERATIONS) }, k, Number(v.LENGTH) * 8);"
                   "return hex(bits) === v.DERIVED_KEY.toLowerCase(); }");
}

TEST_P(WebCryptoTest, AesKnownAnswers) {
  const std::string d = vectors_dir() + "/ciphers/AES";
  // GCM: the Part's 96-bit IV and 128-bit tag; tampered records must fail to open.
  for (const char* bits : {"128", "192", "256"}) {
    auto decrypt = read_records(d + "/GCM/gcmDecrypt" + std::string(bits) + ".rsp");
    auto usable = where(decrypt, [](const Record& r) {
      return get(r, "IVlen") == "96" && get(r, "Taglen") == "128" && r.contains("Key");
    });
    expect_all_agree(*this, usable,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.Key), "
                     "'AES-GCM', false, ['decrypt']);"
                     "const data = new Uint8Array([...unhex(v.CT), ...unhex(v.Tag)]);"
                     "const r = await attempt(() => subtle.decrypt({ name: 'AES-GCM', iv: "
                     "unhex(v.IV), additionalData: unhex(v.AAD) }, k, data));"
                     "return 'FAIL' in v ? r === 'DOMException OperationError: Decryption failed' "
                     ": r === 'bytes ' + v.PT.toLowerCase(); }");
    auto other_iv = where(decrypt, [](const Record& r) {
      return get(r, "IVlen") != "96" && get(r, "Taglen") == "128" && r.contains("Key") &&
             get(r, "Count") == "0";
    });
    expect_all_agree(*this, other_iv,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.Key), "
                     "'AES-GCM', false, ['decrypt']);"
                     "const r = await attempt(() => subtle.decrypt({ name: 'AES-GCM', iv: "
                     "unhex(v.IV) }, k, new Uint8Array([...unhex(v.CT), ...unhex(v.Tag)])));"
                     "return r === 'DOMException NotSupportedError: AES-GCM IV must be 96 bits'; }");
    auto other_tag = where(decrypt, [](const Record& r) {
      return get(r, "IVlen") == "96" && get(r, "Taglen") != "128" && r.contains("Key") &&
             get(r, "Count") == "0";
    });
    expect_all_agree(*this, other_tag,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.Key), "
                     "'AES-GCM', false, ['decrypt']);"
                     "const r = await attempt(() => subtle.decrypt({ name: 'AES-GCM', iv: "
                     "unhex(v.IV), tagLength: Number(v.Taglen) }, k, new Uint8Array(16)));"
                     "return r === 'DOMException NotSupportedError: tag length must be 128 bits'; "
                     "}");
    auto encrypt = where(read_records(d + "/GCM/gcmEncryptExtIV" + std::string(bits) + ".rsp"),
                         [](const Record& r) {
                           return get(r, "IVlen") == "96" && get(r, "Taglen") == "128" &&
                                  r.contains("Key");
                         });
    expect_all_agree(*this, encrypt,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.Key), "
                     "'AES-GCM', false, ['encrypt']);"
                     "const out = await subtle.encrypt({ name: 'AES-GCM', iv: unhex(v.IV), "
                     "additionalData: unhex(v.AAD) }, k, unhex(v.PT));"
                     "return hex(out) === (v.CT + v.Tag).toLowerCase(); }");
  }
  // CBC without padding in the vectors: our output is their ciphertext and one padding block.
  for (const char* bits : {"128", "192", "256"}) {
    auto records = where(read_records(d + "/CBC/CBCMMT" + std::string(bits) + ".rsp"),
                         [](const Record& r) { return get(r, "section") == "ENCRYPT"; });
    expect_all_agree(*this, records,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.KEY), "
                     "'AES-CBC', false, ['encrypt', 'decrypt']);"
                     "const p = { name: 'AES-CBC', iv: unhex(v.IV) };"
                     "const out = await subtle.encrypt(p, k, unhex(v.PLAINTEXT));"
                     "const back = await subtle.decrypt(p, k, out);"
                     "return hex(out).slice(0, v.CIPHERTEXT.length) === v.CIPHERTEXT.toLowerCase() "
                     "&& out.byteLength === v.PLAINTEXT.length / 2 + 16 && hex(back) === "
                     "v.PLAINTEXT.toLowerCase(); }");
  }
  for (const char* bits : {"128", "192", "256"}) {
    auto records = where(read_records(d + "/CTR/aes-" + std::string(bits) + "-ctr.txt"),
                         [](const Record& r) { return r.contains("KEY"); });
    expect_all_agree(*this, records,
                     "async (v) => { const k = await subtle.importKey('raw', unhex(v.KEY), "
                     "'AES-CTR', false, ['encrypt']);"
                     "const out = await subtle.encrypt({ name: 'AES-CTR', counter: unhex(v.IV), "
                     "length: 64 }, k, unhex(v.PLAINTEXT));"
                     "return hex(out) === v.CIPHERTEXT.toLowerCase(); }");
  }
}

// The examples of an RSA-OAEP vector file ("# Label:" lines, each followed by its hex, under
// "Public key" and "Private key" headings): for each encryption, the private key's numbers
// (leading zero bytes dropped, as JWK writes them), the message and the ciphertext.
std::vector<Record> read_oaep_examples(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Record> out;
  Record key;
  std::string section, label, message;
  const std::map<std::string, std::string> names = {
      {"Modulus", "n"},         {"Public exponent", "e"},    {"Prime 1", "p"},
      {"Prime 2", "q"},         {"Prime exponent 1", "dp"},  {"Prime exponent 2", "dq"},
      {"Coefficient", "qi"}};
  auto store = [&](const std::string& name, std::string hex) {
    if (name == "Encryption") {
      Record r = key;
      r["msg"] = message;
      r["ct"] = hex;
      out.push_back(std::move(r));
    } else if (name.starts_with("Message")) {
      message = hex;
    } else if (section == "Private key") {
      while (hex.size() > 2 && hex.starts_with("00")) hex.erase(0, 2);
      if (name == "Exponent") key["d"] = hex;
      else if (auto it = names.find(name); it != names.end()) key[it->second] = hex;
    }
  };
  std::string hex;
  auto finish = [&] {
    if (!label.empty() && !hex.empty()) store(label, hex);
    label.clear();
    hex.clear();
  };
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("#")) {
      finish();
      std::string text = line.substr(std::min<size_t>(2, line.size()));
      if (text == "Public key" || text == "Private key") section = text;
      if (text.ends_with(":")) label = text.substr(0, text.size() - 1);
      continue;
    }
    if (label.empty()) continue;
    for (char c : line) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  finish();
  return out;
}

TEST_P(WebCryptoTest, RsaOaepKnownAnswers) {
  // PKCS #1's SHA-1 examples (keys of 1024 to 2048 bits, some not a whole number of bytes) and
  // the SHA-2 ones derived from them: each ciphertext decrypts to its message.
  const std::string d = vectors_dir() + "/asymmetric/RSA";
  constexpr std::string_view kB64 =
      "const b64 = (h) => btoa(String.fromCharCode(...unhex(h.length % 2 ? '0' + h : h)))"
      ".replaceAll('+', '-').replaceAll('/', '_').replaceAll('=', '');";
  for (const auto& [file, hash] : std::vector<std::pair<std::string, std::string>>{
           {"/pkcs-1v2-1d2-vec/oaep-vect.txt", "SHA-1"},
           {"/oaep-custom/oaep-sha256-sha256.txt", "SHA-256"},
           {"/oaep-custom/oaep-sha384-sha384.txt", "SHA-384"},
           {"/oaep-custom/oaep-sha512-sha512.txt", "SHA-512"}}) {
    SCOPED_TRACE(file);
    std::vector<Record> examples = read_oaep_examples(d + file);
    EXPECT_GE(examples.size(), 10u);
    expect_all_agree(*this, examples,
                     "async (v) => { const k = await subtle.importKey('jwk', { kty: 'RSA', n: "
                     "b64(v.n), e: b64(v.e), d: b64(v.d), p: b64(v.p), q: b64(v.q), dp: "
                     "b64(v.dp), dq: b64(v.dq), qi: b64(v.qi) }, { name: 'RSA-OAEP', hash: '" +
                         hash + "' }, false, ['decrypt']);"
                         "const m = await subtle.decrypt({ name: 'RSA-OAEP' }, k, unhex(v.ct));"
                         "const bad = unhex(v.ct); bad[bad.length - 1] ^= 1;"
                         "const refused = await attempt(() => subtle.decrypt({ name: 'RSA-OAEP' }, "
                         "k, bad));"
                         "return hex(m) === v.msg && refused.startsWith('DOMException'); }",
                     kB64);
  }
}

TEST_P(WebCryptoTest, RsaEcdsaAndCurve25519KnownAnswers) {
  const std::string d = vectors_dir() + "/asymmetric";
  // RSA signatures with the keys' n and e carried from the record before them.
  constexpr std::string_view kCarry =
      "const b64 = (h) => btoa(String.fromCharCode(...unhex(h.length % 2 ? '0' + h : h)))"
      ".replaceAll('+', '-').replaceAll('/', '_').replaceAll('=', '');"
      "const hashes = { SHA1: 'SHA-1', SHA256: 'SHA-256', SHA384: 'SHA-384', SHA512: 'SHA-512' };";
  for (const auto& [file, pss] : std::vector<std::pair<std::string, bool>>{
           {"/RSA/FIPS_186-2/SigGen15_186-3.rsp", false},
           {"/RSA/FIPS_186-2/SigGenPSS_186-3.rsp", true}}) {
    SCOPED_TRACE(file);
    std::vector<Record> records;
    Record key;
    for (Record r : read_records(d + file)) {
      if (r.contains("n") && !r.contains("Msg")) {
        key = r;
        continue;
      }
      if (get(r, "SHAAlg") == "SHA224" || !r.contains("Msg")) continue;
      r["n"] = get(key, "n");
      r["e"] = get(key, "e");
      records.push_back(r);
    }
    const std::string name = pss ? "RSA-PSS" : "RSASSA-PKCS1-v1_5";
    expect_all_agree(*this, records,
                     "async (v) => { const k = await subtle.importKey('jwk', { kty: 'RSA', n: "
                     "b64(v.n), e: b64(v.e) }, { name: '" + name +
                         "', hash: hashes[v.SHAAlg] }, false, ['verify']);"
                         "const a = { name: '" + name + "', saltLength: Number(v.SaltVal ? "
                         "v.SaltVal.length / 2 : 0) };"
                         "const s = unhex(v.S); const m = unhex(v.Msg);"
                         "const ok = await subtle.verify(a, k, s, m);"
                         "m[0] ^= 1; return ok && !(await subtle.verify(a, k, s, m)); }",
                     kCarry);
  }
  // ECDSA verification on the three curves (the vectors' SHA-224 and other curves are not ours).
  auto ecdsa = where(read_records(d + "/ECDSA/FIPS_186-3/SigVer.rsp"), [](const Record& r) {
    const std::string s = get(r, "section");
    return r.contains("Msg") && (s.starts_with("P-256") || s.starts_with("P-384") ||
                                 s.starts_with("P-521")) &&
           s.find("SHA-224") == std::string::npos;
  });
  expect_all_agree(*this, ecdsa,
                   "async (v) => { const [curve, hash] = v.section.split(',');"
                   "const n = { 'P-256': 32, 'P-384': 48, 'P-521': 66 }[curve];"
                   "const pad = (h) => h.padStart(2 * n, '0');"
                   "const k = await subtle.importKey('jwk', { kty: 'EC', crv: curve, x: b64(pad("
                   "v.Qx)), y: b64(pad(v.Qy)) }, { name: 'ECDSA', namedCurve: curve }, false, "
                   "['verify']).catch(() => null);"
                   "const expected = v.Result.startsWith('P');"
                   "if (k === null) return !expected;"
                   "const ok = await subtle.verify({ name: 'ECDSA', hash }, k, unhex(pad(v.R) + "
                   "pad(v.S)), unhex(v.Msg));"
                   "return ok === expected; }",
                   kCarry);
  // Ed25519 (RFC 8032 and the long list): the seed signs, the public key verifies.
  std::vector<Record> ed;
  {
    std::ifstream in(d + "/Ed25519/sign.input");
    std::string line;
    while (std::getline(in, line) && ed.size() < 64) {
      std::vector<std::string> parts;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, ':')) parts.push_back(part);
      if (parts.size() < 4) continue;
      ed.push_back(Record{{"seed", parts[0].substr(0, 64)},
                          {"pub", parts[1]},
                          {"msg", parts[2]},
                          {"sig", parts[3].substr(0, 128)}});
    }
  }
  expect_all_agree(*this, ed,
                   "async (v) => { const priv = await subtle.importKey('jwk', { kty: 'OKP', crv: "
                   "'Ed25519', d: b64(v.seed), x: b64(v.pub) }, 'Ed25519', false, ['sign']);"
                   "const pub = await subtle.importKey('raw', unhex(v.pub), 'Ed25519', false, "
                   "['verify']);"
                   "const sig = await subtle.sign('Ed25519', priv, unhex(v.msg));"
                   "return hex(sig) === v.sig && await subtle.verify('Ed25519', pub, sig, "
                   "unhex(v.msg)); }",
                   kCarry);
  // X25519: 9 times the scalar 9 is the public key of that scalar.
  auto x25519 = where(read_records(d + "/X25519/rfc7748.txt"), [](const Record& r) {
    return get(r, "INPUT_U") ==
           "0900000000000000000000000000000000000000000000000000000000000000";
  });
  expect_all_agree(*this, x25519,
                   "async (v) => { const k = await subtle.importKey('jwk', { kty: 'OKP', crv: "
                   "'X25519', d: b64(v.INPUT_SCALAR), x: b64(v.OUTPUT_U) }, 'X25519', true, "
                   "['deriveBits']);"
                   "const wrong = await attempt(() => subtle.importKey('jwk', { kty: 'OKP', crv: "
                   "'X25519', d: b64(v.INPUT_SCALAR), x: b64(v.INPUT_U) }, 'X25519', true, "
                   "['deriveBits']));"
                   "const jwk = await subtle.exportKey('jwk', k);"
                   "return jwk.x === b64(v.OUTPUT_U) && wrong === 'DOMException DataError: JWT "
                   "`d` and `x` do not match'; }",
                   kCarry);
  // The DER documents of the vectors: keys read, and the RSA-PSS OID refused.
  const std::vector<Case> der = {
      {"subtle.importKey('pkcs8', unhex('" + file_hex(d + "/Ed25519/ed25519-pkcs8.der") +
           "'), 'Ed25519', true, ['sign']).then(async k => { const pub = await subtle.importKey("
           "'spki', unhex('" + file_hex(d + "/Ed25519/ed25519-pub.der") +
           "'), 'Ed25519', true, ['verify']); const s = await subtle.sign('Ed25519', k, "
           "text('m')); return await subtle.verify('Ed25519', pub, s, text('m')) && hex(await "
           "subtle.exportKey('spki', pub)) === '" + file_hex(d + "/Ed25519/ed25519-pub.der") +
           "'; })",
       "true"},
      {"subtle.importKey('pkcs8', unhex('" + file_hex(d + "/X25519/x25519-pkcs8.der") +
           "'), 'X25519', true, ['deriveBits']).then(async k => { const pub = await "
           "subtle.importKey('spki', unhex('" + file_hex(d + "/X25519/x25519-pub.der") +
           "'), 'X25519', true, []); return (await subtle.exportKey('jwk', k)).x === (await "
           "subtle.exportKey('jwk', pub)).x && hex(await subtle.exportKey('pkcs8', k)) === '" +
           file_hex(d + "/X25519/x25519-pkcs8.der") + "'; })",
       "true"},
      // The JWK members of each curve-25519 family, and the formats a private key refuses.
      {"subtle.importKey('pkcs8', unhex('" + file_hex(d + "/Ed25519/ed25519-pkcs8.der") +
           "'), 'Ed25519', true, ['sign']).then(async k => { const j = await "
           "subtle.exportKey('jwk', k); return [j.kty, j.crv, j.alg, typeof j.d, await attempt("
           "() => subtle.exportKey('raw', k))].join(); })",
       "OKP,Ed25519,Ed25519,string,DOMException InvalidAccessError: invalid export format for "
       "Ed25519 private key"},
      {"subtle.importKey('pkcs8', unhex('" + file_hex(d + "/X25519/x25519-pkcs8.der") +
           "'), 'X25519', true, ['deriveBits']).then(async k => { const j = await "
           "subtle.exportKey('jwk', k); return [j.kty, j.crv, 'alg' in j, typeof j.d, await "
           "attempt(() => subtle.exportKey('spki', k))].join(); })",
       "OKP,X25519,false,string,DOMException InvalidAccessError: invalid export format for "
       "X25519 private key"},
      {"subtle.importKey('spki', unhex('" + file_hex(d + "/PKCS8/rsa_pss_2048_pub.der") +
           "'), { name: 'RSA-PSS', hash: 'SHA-256' }, true, ['verify'])",
       "DOMException DataError: SubjectPublicKeyInfo algorithm is not rsaEncryption"},
  };
  expect_cases(in_query(cases_code(kCarry, der)), der);
}

TEST_P(WebCryptoTest, FamilyFailuresInCheckOrder) {
  const std::string prelude =
      "const k16 = new Uint8Array(16);"
      "const ctr = await subtle.importKey('raw', k16, 'AES-CTR', true, ['encrypt']);"
      "const cbc = await subtle.importKey('raw', k16, 'AES-CBC', true, ['decrypt', 'encrypt']);"
      "const gcm = await subtle.importKey('raw', k16, 'AES-GCM', true, ['decrypt']);"
      "const pb = await subtle.importKey('raw', k16, 'PBKDF2', false, ['deriveBits']);"
      "const hk = await subtle.importKey('raw', k16, 'HKDF', false, ['deriveBits']);"
      "const hm = (len, key = new Uint8Array(32)) => subtle.importKey('raw', key, { name: 'HMAC',"
      " hash: 'SHA-256', length: len }, true, ['sign']);"
      "const c = (length, n) => subtle.encrypt({ name: 'AES-CTR', counter: new Uint8Array(16),"
      " length }, ctr, new Uint8Array(n)).then(b => b.byteLength);";
  const std::vector<Case> list = {
      // AES.
      {"subtle.importKey('raw', new Uint8Array(20), 'AES-CBC', true, ['encrypt'])",
       "DOMException DataError: invalid key length"},
      {"subtle.importKey('raw', new Uint8Array(20), 'AES-CBC', true, ['sign'])",
       "DOMException SyntaxError: invalid key_usages"},
      {"subtle.importKey('spki', k16, 'AES-CBC', true, ['encrypt'])",
       "DOMException NotSupportedError: unsupported import format"},
      {"subtle.importKey('jwk', { kty: 'oct', k: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', alg:"
       " 'A128GCM' }, 'AES-GCM', true, ['encrypt'])",
       "DOMException DataError: JWK \"alg\" must be \"A256GCM\""},
      {"subtle.importKey('jwk', { kty: 'oct', k: 'AAAAAAAAAAAAAAAAAAAAAA==', use: 'sig' }, "
       "'AES-GCM', true, ['encrypt'])",
       "DOMException DataError: JWK \"use\" must be \"enc\""},
      {"subtle.importKey('jwk', { kty: 'oct', k: 'AAAAAAAAAAAAAAAAAAAAAA', key_ops: ['encrypt',"
       " 'encrypt', 'bogus'] }, 'AES-GCM', true, ['encrypt', 'decrypt'])",
       "DOMException DataError: JWK \"key_ops\" does not contain Decrypt"},
      {"subtle.importKey('jwk', { kty: 'oct', k: 'AAAAAAAAAAAAAAAAAAAAAA', ext: 'true' }, "
       "'AES-GCM', true, ['encrypt'])",
       "DOMException DataError: JWK \"ext\" must be true"},
      {"subtle.importKey('jwk', { kty: 'oct', k: 'AAAA+AAAAAAAAAAAAAAAAA' }, 'AES-GCM', true, "
       "['encrypt'])",
       "DOMException DataError: invalid key data"},
      {"subtle.importKey('jwk', { kty: 5 }, 'AES-GCM', true, ['encrypt'])",
       "Error Error: invalid type: integer `5`, expected a string"},
      {"subtle.exportKey('jwk', cbc).then(j => j.alg + ' ' + j.k.length)", "A128CBC 22"},
      {"subtle.exportKey('spki', cbc)", "DOMException NotSupportedError: unsupported export format"},
      {"subtle.encrypt({ name: 'AES-CBC', iv: k16 }, cbc, new Uint8Array(0)).then(b => "
       "b.byteLength)",
       "16"},
      {"subtle.encrypt({ name: 'AES-CBC', iv: new Uint8Array(8) }, cbc, k16)",
       "DOMException OperationError: iv must be 16 bytes"},
      {"subtle.decrypt({ name: 'AES-CBC', iv: k16 }, cbc, new Uint8Array(17))",
       "DOMException OperationError: invalid ciphertext"},
      {"subtle.decrypt({ name: 'AES-CBC', iv: k16 }, cbc, new Uint8Array(16))",
       "DOMException OperationError: invalid ciphertext"},
      {"subtle.decrypt({ name: 'AES-GCM', iv: new Uint8Array(16) }, gcm, new Uint8Array(15))",
       "DOMException OperationError: The provided data is too small."},
      {"subtle.decrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, gcm, new Uint8Array(16))",
       "DOMException OperationError: Decryption failed"},
      {"subtle.decrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, cbc, new Uint8Array(16))",
       "DOMException InvalidAccessError: invalid algorithm for key"},
      {"c(8, 4096)", "4096"},
      {"c(8, 4097)", "DOMException OperationError: too much data for counter length"},
      {"c(0, 1)", "DOMException OperationError: invalid counter length"},
      {"c(129, 1)", "DOMException OperationError: invalid counter length"},
      // The counter wraps within its bits and keeps the nonce bits.
      {"(async () => { const ff = new Uint8Array(16); ff[15] = 0xff; const zero = new "
       "Uint8Array(16); const a = await subtle.encrypt({ name: 'AES-CTR', counter: ff, length: 8 "
       "}, ctr, new Uint8Array(32)); const b = await subtle.encrypt({ name: 'AES-CTR', counter: "
       "zero, length: 8 }, ctr, new Uint8Array(16)); return hex(a).slice(32) === hex(b); })()",
       "true"},
      {"(async () => { const ff = new Uint8Array(16).fill(0xff); const a = await "
       "subtle.encrypt({ name: 'AES-CTR', counter: ff, length: 128 }, ctr, new Uint8Array(32)); "
       "const b = await subtle.encrypt({ name: 'AES-CTR', counter: new Uint8Array(16), length: "
       "128 }, ctr, new Uint8Array(16)); return hex(a).slice(32) === hex(b); })()",
       "true"},
      // HMAC lengths.
      {"hm(256).then(k => k.algorithm.length)", "256"},
      {"hm(248)", "DOMException DataError: provided HMAC key is longer than requested length"},
      {"hm(264)", "DOMException DataError: provided HMAC key is shorter than requested length"},
      {"hm(250)", "TypeError TypeError: length must be a multiple of 8"},
      {"hm(0)", "TypeError TypeError: length must not be zero"},
      {"hm(undefined, new Uint8Array(0))", "DOMException DataError: provided HMAC key is empty"},
      {"subtle.importKey('jwk', { kty: 'oct', k: 'AAAA', alg: 'HS512' }, { name: 'HMAC', hash: "
       "'SHA-256' }, true, ['sign'])",
       "DOMException DataError: JWK \"alg\" must be \"HS256\""},
      // Derivations.
      {"subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: k16, info: k16 }, hk, 8160 * "
       "8).then(b => b.byteLength)",
       "8160"},
      {"subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: k16, info: k16 }, hk, 8161 * 8)",
       "DOMException OperationError: requested length exceeds the maximum for HKDF"},
      {"subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: k16, info: k16 }, pb, 12)",
       "DOMException OperationError: length must be a multiple of 8"},
      {"subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: k16, info: k16 }, pb, 8)",
       "DOMException InvalidAccessError: Key algorithm mismatch"},
      {"subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: k16, info: k16 }, hk, null)",
       "DOMException OperationError: length cannot be null"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: k16, iterations: 0 }, pb, "
       "undefined)",
       "DOMException OperationError: iterations cannot be zero"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: k16, iterations: 1 }, pb, "
       "524296)",
       "DOMException OperationError: cannot generate more than 524288 bits"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: k16, iterations: 1 }, pb, "
       "256.9).then(b => b.byteLength)",
       "32"},
      {"subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-1', salt: k16, iterations: 1 }, pb, -8)"
       ".then(b => b.byteLength)",
       "0"},
      {"subtle.importKey('raw', k16, 'HKDF', true, ['sign'])",
       "DOMException SyntaxError: invalid key_usages"},
      {"subtle.importKey('raw', k16, 'HKDF', true, ['deriveBits'])",
       "DOMException SyntaxError: HKDF keys cannot be extractable"},
      {"subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-1', salt: k16, iterations: 1 }, pb, "
       "{ name: 'AES-GCM', length: 256 }, true, ['encrypt'])",
       "DOMException InvalidAccessError: CryptoKey does not have \"deriveKey\" usage"},
      {"subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-1', salt: k16, iterations: 1 }, await "
       "subtle.importKey('raw', k16, 'PBKDF2', false, ['deriveKey']), { name: 'AES-GCM', length: "
       "256 }, true, ['encrypt']).then(k => k.algorithm.length)",
       "256"},
      // RSA, EC and Ed25519 import checks.
      {"subtle.importKey('pkcs8', new Uint8Array(3), { name: 'RSA-PSS', hash: 'SHA-256' }, true,"
       " ['verify'])",
       "DOMException SyntaxError: invalid key_usages"},
      {"subtle.importKey('pkcs8', new Uint8Array(3), { name: 'RSA-PSS', hash: 'SHA-256' }, true,"
       " ['sign'])",
       "DOMException DataError: invalid RSA PrivateKeyInfo"},
      {"subtle.importKey('jwk', { kty: 'EC' }, { name: 'RSA-OAEP', hash: 'SHA-1' }, true, "
       "['encrypt'])",
       "DOMException DataError: JWK \"kty\" must be \"RSA\""},
      {"subtle.importKey('jwk', { kty: 'RSA', n: 'AQAB' }, { name: 'RSA-OAEP', hash: 'SHA-1' }, "
       "true, ['encrypt'])",
       "DOMException DataError: invalid RSA parameters"},
      {"subtle.importKey('jwk', { kty: 'EC', x: 'AA', y: 'AA' }, { name: 'ECDSA', namedCurve: "
       "'P-256' }, true, ['verify'])",
       "DOMException DataError: EC curve mismatch"},
      {"subtle.importKey('raw', new Uint8Array(31), 'Ed25519', true, ['verify'])",
       "DOMException DataError: Ed25519 public key must be 256 bits"},
      {"subtle.importKey('jwk', { kty: 'OKP', crv: 'Ed448', x: 'AA' }, 'Ed25519', true, "
       "['verify'])",
       "DOMException DataError: JWK \"crv\" must be \"Ed25519\""},
      {"subtle.importKey('raw', new Uint8Array(32), 'X25519', true, ['deriveBits'])",
       "DOMException SyntaxError: invalid key_usages"},
      {"subtle.importKey('raw', new Uint8Array(32).fill(9), 'Ed25519', true, ['verify']).then(k"
       " => subtle.verify('Ed25519', k, new Uint8Array(64), text('m')))",
       "false"},
  };
  expect_cases(in_query(cases_code(prelude, list)), list);
}

// Runs Node.js on `script` with `args`; its standard output.
std::string run_node(const std::string& script, const std::string& args) {
  const std::string command = std::string(QUORVA_NODE) + " " + script + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe != nullptr) {
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST_P(WebCryptoTest, NodeCrossChecks) {
  database::testing::TempDir dir;
  const std::string script = dir.path() + "/cross.js";
  write_file(script, std::string(kNodeHelpers) + std::string(kCrossCheck) + std::string(kNodeMain));
  const json::Value ours = in_action(std::string(kCrossCheck) + "return await produce(subtle);");
  ASSERT_TRUE(ours.is_object()) << json::to_string(ours);
  const std::string ours_json = json::to_string(ours);
  const std::string theirs_json = run_node(script, "produce");
  ASSERT_FALSE(theirs_json.empty());
  write_file(dir.path() + "/ours.json", ours_json);
  write_file(dir.path() + "/theirs.json", theirs_json);

  // Node.js reads ours; we read theirs.
  const json::Value node_read = json::parse(
      run_node(script, "consume " + dir.path() + "/ours.json " + dir.path() + "/theirs.json"));
  const json::Value we_read = in_action(std::string(kCrossCheck) + "return await consume(subtle, " +
                                        theirs_json + ", " + ours_json + ");");
  ASSERT_TRUE(we_read.is_object()) << json::to_string(we_read);
  const auto member = [](const json::Value& v, std::string_view key) {
    const json::Value* m = v.as_object().find(key);
    return m == nullptr ? std::string("absent") : json::to_string(*m);
  };
  EXPECT_EQ(member(node_read, "failures"), "[]");
  EXPECT_EQ(member(we_read, "failures"), "[]");
  EXPECT_EQ(member(node_read, "derived"), member(we_read, "derived"));
  EXPECT_NE(member(we_read, "derived"), "absent");
}

TEST_P(WebCryptoTest, RandomnessInQueriesAndActions) {
  const std::string refusal =
      "Error Error: Can't use cryptographic randomness in queries and mutations. Please consider "
      "using an action.";
  const std::string prelude =
      "const ec = await subtle.importKey('jwk', { kty: 'EC', crv: 'P-256', x: "
      "'f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU', y: "
      "'x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0', d: "
      "'jpsQnnGQmL-YBIScLaxC6-JTi-lcKJ7QTdIo1FYqFgM' }, { name: 'ECDSA', namedCurve: 'P-256' }, "
      "false, ['sign']);"
      "const aes = await subtle.importKey('raw', new Uint8Array(16), 'AES-GCM', false, "
      "['encrypt']);";
  const std::vector<Case> query = {
      {"subtle.generateKey({ name: 'HMAC', hash: 'SHA-1' }, true, ['sign'])", refusal},
      {"subtle.generateKey({ name: 'Nope' }, true, ['sign'])",
       "DOMException NotSupportedError: Unrecognized or invalid algorithm nope"},
      {"subtle.generateKey({ name: 'AES-KW', length: 128 }, true, ['wrapKey'])", refusal},
      {"subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, ec, text('x'))", refusal},
      {"subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, aes, new Uint8Array(0))"
       ".then(b => b.byteLength)",
       "16"},
  };
  expect_cases(in_query(cases_code(prelude, query)), query);

  const std::vector<Case> action = {
      {"subtle.generateKey({ name: 'HMAC', hash: 'SHA-384' }, true, ['sign']).then(k => "
       "k.algorithm.length)",
       "1024"},
      {"subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-521' }, false, ['sign', 'verify'])"
       ".then(p => Object.keys(p).join() + ' ' + p.publicKey.extractable + ' ' + "
       "p.privateKey.usages + ' ' + p.publicKey.usages)",
       "privateKey,publicKey true sign verify"},
      {"subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['verify'])",
       "DOMException SyntaxError: invalid key usages"},
      {"subtle.generateKey({ name: 'X25519' }, false, ['deriveBits']).then(p => "
       "p.publicKey.usages.length + ' ' + p.publicKey.extractable)",
       "0 true"},
      {"subtle.generateKey({ name: 'Ed25519' }, true, ['sign', 'deriveBits'])",
       "DOMException SyntaxError: invalid key_usages"},
      {"subtle.generateKey({ name: 'RSA-PSS', modulusLength: 511, publicExponent: new "
       "Uint8Array([1, 0, 1]), hash: 'SHA-256' }, true, ['sign'])",
       "DOMException OperationError: unsupported RSA modulus length"},
      {"subtle.generateKey({ name: 'RSA-OAEP', modulusLength: 1024, publicExponent: new "
       "Uint8Array([0, 1, 0, 1]), hash: 'SHA-1' }, true, ['encrypt', 'decrypt']).then(p => "
       "Array.from(p.publicKey.algorithm.publicExponent).join() + ' ' + p.privateKey.usages + ' ' "
       "+ p.publicKey.usages)",
       "0,1,0,1 decrypt encrypt"},
      {"subtle.generateKey({ name: 'RSA-OAEP', modulusLength: 1024, publicExponent: new "
       "Uint8Array([1, 0, 0]), hash: 'SHA-1' }, true, ['encrypt', 'decrypt'])",
       "DOMException OperationError: failed to generate RSA key"},
      {"subtle.generateKey({ name: 'AES-CTR', length: 64 }, true, ['encrypt'])",
       "DOMException OperationError: AES key length must be 128, 192, or 256 bits"},
      {"subtle.sign({ name: 'ECDSA', hash: 'SHA-1' }, ec, text('x')).then(b => b.byteLength)",
       "64"},
  };
  expect_cases(in_action(cases_code(prelude, action)), action);
  // AES-KW and X25519 derivation end the run; a try/catch catches nothing.
  EXPECT_EQ(in_action("try { await subtle.generateKey({ name: 'AES-KW', length: 128 }, true, "
                      "['wrapKey']) } catch (e) { return 'caught' }")
                .as_string(),
            "error: Not implemented: crypto.subtle.generateKey for AES-KW. Consider calling an "
            "action defined in Node.js instead.");
  EXPECT_EQ(in_action("const p = await subtle.generateKey('X25519', false, ['deriveBits']);"
                      "try { await subtle.deriveBits({ name: 'X25519', public: p.publicKey }, "
                      "p.privateKey, 256) } catch (e) { return 'caught' }")
                .as_string(),
            "error: Not implemented: crypto.subtle.deriveBits for X25519. Consider calling an "
            "action defined in Node.js instead.");
}

// Run with a one-second user time limit (its own ctest entry).
TEST_P(WebCryptoTest, MendsLongNativeWorkEndsWithTheRun) {
  // PBKDF2 at the largest iteration count: the run's limit ends it within a slice.
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = query_error(
      "const k = await subtle.importKey('raw', text('pw'), 'PBKDF2', false, ['deriveBits']);"
      "return await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-512', salt: text('s'), "
      "iterations: 2 ** 32 - 1 }, k, 512);");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  EXPECT_LT(took, std::chrono::seconds(10));

  // A 32768-bit modulus: private-key work refused before it starts, public work by the library.
  const auto again = std::chrono::steady_clock::now();
  const std::vector<Case> list = {
      {"subtle.sign('RSASSA-PKCS1-v1_5', await big('RSASSA-PKCS1-v1_5', true, ['sign']), "
       "text('m'))",
       "DOMException OperationError: RSA signing failed"},
      {"subtle.decrypt({ name: 'RSA-OAEP' }, await big('RSA-OAEP', true, ['decrypt']), new "
       "Uint8Array(4096))",
       "DOMException OperationError: OAEP decryption failed"},
      {"subtle.verify('RSASSA-PKCS1-v1_5', await big('RSASSA-PKCS1-v1_5', false, ['verify']), "
       "new Uint8Array(4096), text('m'))",
       "DOMException OperationError: RSA verification failed"},
      {"big('RSA-OAEP', false, ['encrypt']).then(k => k.algorithm.modulusLength)", "32768"},
  };
  expect_cases(in_query(cases_code(
                   "const b64 = (u) => btoa(String.fromCharCode(...u)).replaceAll('+', '-')"
                   ".replaceAll('/', '_').replaceAll('=', '');"
                   "const n = new Uint8Array(4096); n[0] = 0x80; n[4095] = 1;"
                   "const d = n.slice(); d[0] = 0x40;"
                   "const big = (name, priv, use) => subtle.importKey('jwk', { kty: 'RSA', n: "
                   "b64(n), e: 'AQAB', ...(priv ? { d: b64(d) } : {}) }, { name, hash: 'SHA-256' "
                   "}, false, use);",
                   list)),
               list);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
}

// Run with the engine's `gc()` exposed (its own ctest entry): collected keys free their ids,
// new keys take them, and a key still held keeps its own material throughout.
TEST_P(WebCryptoTest, CollectedKeysGiveTheirIdsToNewOnes) {
  const json::Value out = in_query(
      "const mk = (fill) => subtle.importKey('raw', new Uint8Array(16).fill(fill), { name: "
      "'HMAC', hash: 'SHA-256' }, false, ['sign']);"
      "const mac = async (k) => hex(await subtle.sign('HMAC', k, text('m')));"
      "const keep = await mk(1);"
      "const before = await mac(keep);"
      "for (let i = 0; i < 64; i++) await mk(2);"
      "gc(); gc();"
      "const fresh = [];"
      "for (let i = 0; i < 64; i++) fresh.push(await mk(3));"
      "const macs = new Set();"
      "for (const k of fresh) macs.add(await mac(k));"
      "return [before === await mac(keep), macs.size, macs.has(before)];");
  EXPECT_EQ(json::to_string(out), "[true,1.0,false]");
}

INSTANTIATE_TEST_SUITE_P(Drivers, WebCryptoTest, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace web_crypto_test
}  // namespace
}  // namespace quorva::isolate::subtle_crypto::testing
