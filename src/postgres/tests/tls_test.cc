#include "postgres/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/error/testing.h"

namespace quorva::postgres {
namespace {
namespace tls_test {

using errors::testing::error_text;

std::string write_temp(const std::string& text) {
  char path[] = "/tmp/quorva-tls-test.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return path;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(RootBundle, SystemRootsPlusCaFile) {
  std::string system = build_root_bundle(std::nullopt);
  size_t roots = count(system, "BEGIN CERTIFICATE");
  ASSERT_GT(roots, 0u);
  EXPECT_EQ(build_root_bundle(std::string()), system);  // empty PG_CA_FILE is unset

  // The first system certificate stands in for a private CA; sections of other kinds are skipped.
  std::string one = system.substr(0, system.find("-----END CERTIFICATE-----") + 26);
  std::string file = write_temp("junk before\n" + one + "\n");
  std::string with_file = build_root_bundle(file);
  EXPECT_EQ(count(with_file, "BEGIN CERTIFICATE"), roots + 1);
  EXPECT_EQ(with_file.substr(0, system.size()), system);  // added to the platform's, not instead
  ::unlink(file.c_str());

  std::string empty = write_temp("no certificates here\n");
  EXPECT_EQ(build_root_bundle(empty), system);
  ::unlink(empty.c_str());

  std::string broken =
      write_temp("-----BEGIN CERTIFICATE-----\nnot base64!!\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(error_text([&] { build_root_bundle(broken); }),
            "Failed to parse CA file as PEM: " + broken);
  ::unlink(broken.c_str());

  EXPECT_EQ(error_text([] { build_root_bundle(std::string("/nonexistent/ca.pem")); }),
            "Failed to read CA file: /nonexistent/ca.pem");
}

TEST(ConnectionPolicy, RequireVerifiesTheServer) {
  struct Case {
    std::string url;
    std::string sslmode;
    std::string connect_timeout;
  };
  const Case cases[] = {
      {"postgres://u@h/db?sslmode=require", "verify-full", "30"},
      {"postgres://u@h/db?sslmode=verify-ca", "verify-ca", "30"},
      {"postgres://u@h/db?sslmode=disable", "disable", "30"},
      {"postgres://u@h/db?connect_timeout=5", "<unset>", "5"},
  };
  for (const auto& c : cases) {
    auto config = PgConfig::parse(c.url);
    apply_connection_policy(config, "/tmp/roots.pem", 30);
    EXPECT_EQ(config.get("sslmode").value_or("<unset>"), c.sslmode) << c.url;
    EXPECT_EQ(config.get("connect_timeout").value_or("<unset>"), c.connect_timeout) << c.url;
    EXPECT_EQ(config.get("sslrootcert").value_or(""), "/tmp/roots.pem");
  }
  // Unparsable settings never echo the URL (it may hold a password).
  std::string err = error_text([] { PgConfig::parse("postgres://u:secret@h/db?bogus=1"); });
  EXPECT_EQ(err.rfind("invalid Postgres connection settings: ", 0), 0u) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

TEST(RootBundleFile, PrivateAndRemoved) {
  std::string path;
  {
    RootBundleFile f("pem");
    path = f.path();
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "pem");
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace tls_test
}  // namespace
}  // namespace quorva::postgres
