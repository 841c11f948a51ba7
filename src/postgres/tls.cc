#include "postgres/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/error/error.h"

namespace quorva::postgres {

namespace {

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every certificate section of `pem`, re-encoded (so that each is known to parse). `context`
// names the source for errors.
std::string read_certificates(const std::string& pem, bool* syntax_error, std::string* reason) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* outbio = BIO_new(BIO_s_mem());
  ERR_clear_error();
  while (true) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // end of input
      } else if (e != 0) {
        *syntax_error = true;
        *reason = openssl_error();
      }
      break;
    }
    PEM_write_bio_X509(outbio, cert);
    X509_free(cert);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(outbio, &data);
  out.assign(data, static_cast<size_t>(len));
  BIO_free(outbio);
  BIO_free(in);
  return out;
}

bool read_file(const std::string& path, std::string* out, std::string* reason) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *reason = std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

std::string build_root_bundle(const std::optional<std::string>& ca_file) {
  std::string bundle;
  {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string path = (env && *env) ? env : X509_get_default_cert_file();
    std::string text, reason;
    if (!read_file(path, &text, &reason)) {
      throw errors::Error(
          fmt::format("failed to load native certs: [Error {{ context: \"could not "
                      "load certs from file {}\", kind: \"{}\" }}]",
                      path, reason));
    }
    bool bad = false;
    bundle = read_certificates(text, &bad, &reason);
    if (bad) {
      throw errors::Error(
          fmt::format("failed to load native certs: [Error {{ context: \"could not "
                      "load certs from file {}\", kind: \"{}\" }}]",
                      path, reason));
    }
  }
  if (ca_file && !ca_file->empty()) {
    std::string text, reason;
    if (!read_file(*ca_file, &text, &reason)) {
      throw errors::Error(reason).context(fmt::format("Failed to read CA file: {}", *ca_file));
    }
    bool bad = false;
    std::string certs = read_certificates(text, &bad, &reason);
    if (bad) {
      throw errors::Error(reason).context(
          fmt::format("Failed to parse CA file as PEM: {}", *ca_file));
    }
    bundle += certs;
  }
  return bundle;
}

RootBundleFile::RootBundleFile(const std::string& pem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorva-pg-roots.XXXXXX";
  int fd = mkstemp(templ.data());  // created 0600
  if (fd < 0) {
    throw errors::Error(
        fmt::format("could not create the Postgres root bundle: {}", std::strerror(errno)));
  }
  size_t off = 0;
  while (off < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(templ.c_str());
      throw errors::Error(fmt::format("could not write the Postgres root bundle: {}", reason));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  path_ = templ;
}

RootBundleFile::~RootBundleFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void apply_connection_policy(PgConfig& config, const std::string& bundle_path,
                             uint64_t connect_timeout_secs) {
  if (config.get("sslmode") == std::optional<std::string>("require")) {
    config.set("sslmode", "verify-full");
  }
  config.set("sslrootcert", bundle_path);
  // No client certificate: point libpq away from ~/.postgresql/postgresql.crt at a file that does
  // not exist (libpq then sends none).
  config.set("sslcert", bundle_path + ".no-client-certificate");
  config.set("sslkey", bundle_path + ".no-client-key");
  if (!config.get("connect_timeout")) {
    config.set("connect_timeout", std::to_string(connect_timeout_secs));
  }
}

}  // namespace quorva::postgres
