#include "aws_utils/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

namespace quorva::aws_utils::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string to_hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    throw errors::Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trim_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string canonical_query(const Params& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

struct Canonical {
  std::string request;
  std::string signed_headers;
};

// `headers` are lower-cased and merged here: one line per name, values of a repeated name joined
// by ",".
Canonical canonical_request(const SigningInput& input, const Params& query, const Params& headers,
                            std::string_view payload_hash) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : headers) hs.emplace_back(lower(k), trim_value(v));
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines;
  std::string names;
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      lines.back() = ',';
      lines += hs[i].second;
      lines += '\n';
      continue;
    }
    if (!names.empty()) names += ';';
    names += hs[i].first;
    lines += hs[i].first;
    lines += ':';
    lines += hs[i].second;
    lines += '\n';
  }
  Canonical c;
  c.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", input.method, input.path,
                          canonical_query(query), lines, names, payload_hash);
  c.signed_headers = std::move(names);
  return c;
}

std::string date_of(std::string_view amz) { return std::string(amz.substr(0, 8)); }

std::string scope(const SigningInput& input, std::string_view date) {
  return fmt::format("{}/{}/{}/aws4_request", date, input.region, input.service);
}

std::string signature(const SigningInput& input, const Credentials& credentials,
                      std::string_view date, std::string_view string_to_sign) {
  std::string key = hmac("AWS4" + credentials.secret_access_key, date);
  key = hmac(key, input.region);
  key = hmac(key, input.service);
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, string_to_sign);
  return to_hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string string_to_sign(std::string_view amz, std::string_view scope_text,
                           std::string_view canonical) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz, scope_text, sha256_hex(canonical));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    throw errors::Error("SHA-256 failed");
  }
  return to_hex(out, len);
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

std::string amz_date(runtime::SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

SignedHeaders sign_headers(const SigningInput& input, const Credentials& credentials) {
  const std::string amz = amz_date(input.time);
  const std::string date = date_of(amz);
  SignedHeaders out;
  out.add.emplace_back("x-amz-date", amz);
  out.add.emplace_back("x-amz-content-sha256", input.payload_hash);
  if (credentials.session_token)
    out.add.emplace_back("x-amz-security-token", *credentials.session_token);
  Params headers = input.headers;
  headers.emplace_back("host", input.host);
  for (const auto& h : out.add) headers.push_back(h);
  Canonical c = canonical_request(input, input.query, headers, input.payload_hash);
  const std::string scope_text = scope(input, date);
  out.canonical_request = std::move(c.request);
  out.string_to_sign = string_to_sign(amz, scope_text, out.canonical_request);
  out.signature = signature(input, credentials, date, out.string_to_sign);
  out.add.emplace_back(
      "Authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                  credentials.access_key_id, scope_text, c.signed_headers, out.signature));
  return out;
}

std::string presign_query(const SigningInput& input, const Credentials& credentials,
                          std::chrono::seconds lifetime) {
  if (lifetime > kMaxPresignLifetime) {
    throw errors::Error(fmt::format(
        "presigned URLs can be valid for at most 7 days (604800 seconds), not {} seconds",
        lifetime.count()));
  }
  if (lifetime.count() < 1) {
    throw errors::Error("a presigned URL must be valid for at least one second");
  }
  const std::string amz = amz_date(input.time);
  const std::string date = date_of(amz);
  const std::string scope_text = scope(input, date);
  Params headers = input.headers;
  headers.emplace_back("host", input.host);
  // The signed header names, as the canonical request will list them.
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(lower(k));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string signed_names;
  for (const auto& n : names) {
    if (!signed_names.empty()) signed_names += ';';
    signed_names += n;
  }
  Params query = input.query;
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope_text);
  query.emplace_back("X-Amz-Date", amz);
  query.emplace_back("X-Amz-Expires", std::to_string(lifetime.count()));
  if (credentials.session_token)
    query.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  query.emplace_back("X-Amz-SignedHeaders", signed_names);
  Canonical c = canonical_request(input, query, headers, kUnsignedPayload);
  const std::string sts = string_to_sign(amz, scope_text, c.request);
  const std::string sig = signature(input, credentials, date, sts);
  return canonical_query(query) + "&X-Amz-Signature=" + sig;
}

}  // namespace quorva::aws_utils::sigv4
