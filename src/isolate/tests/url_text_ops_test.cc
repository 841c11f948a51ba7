// The URL, header and Base64 / UTF-8 encoding ops on a real isolate, called the way the runtime's
// classes call them.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace url_text_ops_test {

using testing::run_script_cases;
using testing::ScopeHarness;

TEST(UrlOps, InfoAndUpdates) {
  ScopeHarness h;
  h.eval(
      "globalThis.info = (u, b) => JSON.stringify(Quorva.op('url/getUrlInfo', u, b));"
      "globalThis.upd = (u, x) => Quorva.op('url/updateUrlInfo', u, x).href;");
  run_script_cases(
      h,
      {
          {"info('HTTPS://u:p@Example.com:443/a?b#c')",
           R"({"scheme":"https","hash":"c","host":"example.com","hostname":"example.com",)"
           R"("href":"https://u:p@example.com/a?b#c","pathname":"/a","port":"","search":"b",)"
           R"("username":"u","password":"p"})"},
          {"Quorva.op('url/getUrlInfo', '../x?y', 'http://h/a/b/c').href", "http://h/a/x?y"},
          {"Quorva.op('url/getUrlInfo', 'http://h:8080/', null).host", "h:8080"},
          {"info('../x')", "TypeError: Invalid URL: '../x'"},
          {"info('/x', 'nope')", "TypeError: Invalid URL: 'nope'"},
          {"upd('http://h/', {port: '80a'})", "http://h/"},
          {"upd('http://h:1/', {port: ''})", "http://h/"},
          {"upd('http://h/', {port: '+8080'})", "http://h:8080/"},
          {"upd('http://h/', {port: '65536'})", "http://h/"},
          {"upd('http://h/?q#f', {search: null})", "http://h/#f"},
          {"upd('http://h/?q', {searchParams: []})", "http://h/"},
          {"upd('http://h/?q', {searchParams: [['a b', 'é&']]})", "http://h/?a+b=%C3%A9%26"},
          {"upd('http://h/#f', {hash: null})", "http://h/"},
          {"upd('http://h/', {protocol: 'quorva'})", "http://h/"},
          {"upd('http://h/', {hostname: 'B\u00fccher.example'})", "http://xn--bcher-kva.example/"},
          {"upd('http://h/', {pathname: 'a b'})", "http://h/a%20b"},
          {"upd('http://h/', {href: 'not a url'})", "TypeError: Could not parse URL: not a url"},
          {"upd('http://h/', {href: 'quorva:x'})", "quorva:x"},
          {"upd('http://h/', {})",
           "Error: op_url_update_url_info arg2: expected an object with exactly one key"},
          {"upd('http://h/', {hash: 'a', port: '1'})",
           "Error: op_url_update_url_info arg2: expected an object with exactly one key"},
          {"upd('http://h/', {origin: 'x'})",
           "Error: op_url_update_url_info arg2: unknown URL component 'origin'"},
          {"info(1)", "Error: op_url_get_url_info arg1: invalid type: expected a string"},
      });
}

TEST(UrlOps, SearchParamsAndHeaders) {
  ScopeHarness h;
  run_script_cases(
      h,
      {
          {"JSON.stringify(Quorva.op('url/getUrlSearchParamPairs', 'a=1&&b=x+y%20z&c'))",
           R"([["a","1"],["b","x y z"],["c",""]])"},
          {"Quorva.op('url/stringifyUrlSearchParams', [['a b', 'é&'], ['k', '']])",
           "a+b=%C3%A9%26&k="},
          {"Quorva.op('url/stringifyUrlSearchParams', [['a']])",
           "Error: op_url_stringify_url_search_params arg1: invalid type: expected a [name, value] "
           "pair"},
          {"JSON.stringify(Quorva.op('headers/getMimeType', 'Multipart/Form-Data; BOUNDARY=x'))",
           R"({"essence":"multipart/form-data","boundary":"x"})"},
          {"JSON.stringify(Quorva.op('headers/getMimeType', 'text/plain'))",
           R"({"essence":"text/plain","boundary":null})"},
          {"Quorva.op('headers/getMimeType', 'textplain')", "null"},
          {"Quorva.op('headers/normalizeName', 'X-Quorva')", "x-quorva"},
          {"String(Quorva.op('headers/normalizeName', 'a b'))", "null"},
          {"String(Quorva.op('headers/normalizeName', ''))", "null"},
      });
}

TEST(TextOps, EncodeEncodeIntoAndBase64) {
  ScopeHarness h;
  h.eval(
      "globalThis.into = (t, c) => { const r = Quorva.op('textEncoder/encodeInto', t, c);"
      "  return [Array.from(r.bytes).join(','), r.read, r.written].join(' '); };");
  run_script_cases(
      h, {
             {"Array.from(Quorva.op('textEncoder/encode', 'a\u00e9\\ud800')).join(',')",
              "97,195,169,239,191,189"},
             {"Quorva.op('textEncoder/encode', '').length", "0"},
             {"into('\\u{1F600}', 3)", " 0 0"},
             {"into('\\u{1F600}', 4)", "240,159,152,128 2 4"},
             {"into('abc', -1)", " 0 0"},
             {"into('abc', 2n)", "97,98 2 2"},
             {"into('abc', NaN)", " 0 0"},
             {"into('abc', '2')",
              "Error: op_text_encoder_encode_into arg2: invalid type: expected a number"},
             {"Quorva.op('textEncoder/normalizeLabel', ' UTF8 ').label", "utf-8"},
             {"Quorva.op('textEncoder/normalizeLabel', 'Shift-JIS').label", "shift_jis"},
             {"Quorva.op('textEncoder/normalizeLabel', 'iso-2022-kr').error",
              "The encoding label provided ('iso-2022-kr') is invalid."},
             {"Quorva.op('textEncoder/normalizeLabel', ' x ').error",
              "The encoding label provided (' x ') is invalid."},
             {"Quorva.op('atob', ' cXVv\\ncnZh ').decoded", "quorva"},
             {"Quorva.op('atob', 'abcde').error", "Encoded text cannot have a 6-bit remainder."},
             {"Quorva.op('atob', 'YQ=').error", "Invalid byte 61, offset 2."},
             {"Quorva.op('btoa', '\\u00ff').encoded", "/w=="},
             {"Quorva.op('btoa', '\\u0100').error",
              "The string to be encoded contains characters outside of the Latin1 range."},
             {"Quorva.op('btoa', 1)", "Error: op_btoa arg1: invalid type: expected a string"},
         });
}

TEST(TextOps, Decoders) {
  ScopeHarness h;
  h.eval(
      "globalThis.single = (b, o) => JSON.stringify(Quorva.op('textEncoder/decodeSingle',"
      "  Object.assign({bytes: new Uint8Array(b)}, o)));"
      "globalThis.dec = (d, b, s) => JSON.stringify(Quorva.op('textEncoder/decode',"
      "  new Uint8Array(b), d, s));");
  run_script_cases(
      h, {
             {"single([0xEF, 0xBB, 0xBF, 0x61], {encoding: 'utf-8'})", R"({"text":"a"})"},
             {"single([0xEF, 0xBB, 0xBF, 0x61], {encoding: 'utf-8', ignoreBOM: true})",
              "{\"text\":\"\xEF\xBB\xBF"
              "a\"}"},
             {"single([0xE2, 0x82], {encoding: 'utf-8', fatal: true})",
              R"({"error":"The encoded data is not valid"})"},
             {"single([0xE2, 0x82], {encoding: 'utf-8', fatal: 1})", "{\"text\":\"\xEF\xBF\xBD\"}"},
             {"single([0x80], {encoding: 'windows-1252'})", "{\"text\":\"\xE2\x82\xAC\"}"},
             {"single([], {encoding: 'nope'})",
              R"({"errorRangeError":"The encoding label provided ('nope') is invalid."})"},
             {"Quorva.op('textEncoder/decodeSingle', 1)",
              "Error: op_text_encoder_decode_single arg1: invalid type: expected an object"},
             // Streaming: the halves of a 3-byte character.
             {"const d = Quorva.op('textEncoder/newDecoder', 'utf-8', false, false);"
              "[dec(d, [0xE2, 0x82], true), dec(d, [0xAC], true), dec(d, [0xE2], false)].join()",
              "{\"text\":\"\"},{\"text\":\"\xE2\x82\xAC\"},{\"text\":\"\xEF\xBF\xBD\"}"},
             {"const f = Quorva.op('textEncoder/newDecoder', 'utf-8', true, false);"
              "[dec(f, [0xE2, 0x82], true), dec(f, [], false)].join()",
              R"({"text":""},{"error":"The encoded data is not valid"})"},
             {"const u = Quorva.op('textEncoder/newDecoder', 'utf-16le', false, false);"
              "[dec(u, [0xFF], true), dec(u, [0xFE, 0x61], true), dec(u, [0], false)].join()",
              R"({"text":""},{"text":""},{"text":"a"})"},

             {"Quorva.op('textEncoder/decode', new Uint8Array(1), {}, false)",
              "TypeError: not a TextDecoder resource"},
             {"Quorva.op('textEncoder/decode', 5, {}, false).error",
              "Error: op_text_encoder_decode arg1: expected an ArrayBuffer or ArrayBufferView, got "
              "number"},
         });
}

TEST(TextOps, UnknownLabelForANewDecoderIsTheRuntimesFault) {
  // The runtime checks labels first; one that reaches the op is an internal error.
  ScopeHarness h;
  ScopeHarness::Result r = h.run("Quorva.op('textEncoder/newDecoder', 'nope', false, false)");
  EXPECT_TRUE(r.terminated);
  EXPECT_NE(h.system_error().find("The encoding label provided ('nope') is invalid."),
            std::string::npos);
}

TEST(TextOps, CollectedDecodersFreeTheirSlots) {
  ScopeHarness h;
  // Many short-lived decoders: ids are reused once their objects are collected, and a live
  // decoder keeps working throughout.
  EXPECT_EQ(h.eval("const keep = Quorva.op('textEncoder/newDecoder', 'utf-8', false, false);"
                   "for (let i = 0; i < 20000; i++) Quorva.op('textEncoder/newDecoder', 'utf-8',"
                   "  false, false);"
                   "Quorva.op('textEncoder/decode', new Uint8Array([0x61]), keep, false).text"),
            "a");
}

}  // namespace url_text_ops_test
}  // namespace
}  // namespace quorva::isolate
