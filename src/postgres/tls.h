#pragma once
// The TLS trust of Postgres connections: the operating system's root certificates plus those of
// the file named by PG_CA_FILE, handed to libpq as one root bundle file. No client certificate
// and no key logging.
#include <optional>
#include <string>

#include "postgres/client.h"

namespace quorva::postgres {

// The PEM text of every certificate of the system's root store followed by those of `ca_file`
// (when set and not empty). Errors: "failed to load native certs: [...]"; "Failed to read CA file:
// {path}" and "Failed to parse CA file as PEM: {path}" over the reason.
std::string build_root_bundle(const std::optional<std::string>& ca_file);

// The bundle written to a private temporary file, removed when this is destroyed.
class RootBundleFile {
 public:
  explicit RootBundleFile(const std::string& pem);
  ~RootBundleFile();
  RootBundleFile(const RootBundleFile&) = delete;
  RootBundleFile& operator=(const RootBundleFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points the settings at the bundle and makes `sslmode=require` verify the server (verify-full):
// with require alone, libpq encrypts but accepts any certificate, which a man in the middle can
// present. Modes that do not ask for TLS (disable, allow, prefer) are left as they are. Client
// certificates are never sent, and a connect time-out is set when the settings have none.
void apply_connection_policy(PgConfig& config, const std::string& bundle_path,
                             uint64_t connect_timeout_secs);

}  // namespace quorva::postgres
