// Bringing a request's local files into the sandbox: file URLs, package copies, a build's local
// npm packages and its upload.
#include "node_executor/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error/error.h"
#include "value/sha256.h"

namespace quorva::node_executor {
namespace {
namespace staging_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FileUrls, PathsAreDecodedAndOtherUrlsRefused) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///srv/data/modules/a.zip", "/srv/data/modules/a.zip"},
      {"file:///srv/my%20data/%C3%A9.zip", "/srv/my data/\xC3\xA9.zip"},
      {"file://localhost/srv/a.zip", "/srv/a.zip"},
      {"https://bucket.example/a.zip?X-Amz-Signature=1", std::nullopt},
      {"file:relative/a.zip", std::nullopt},
      {"file://otherhost/a.zip", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a?query", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_of_file_url(c.url), c.path) << c.url;
  for (const std::string path : {"/tmp/a b/c%d.zip", "/tmp/\xC3\xA9/x?#.zip"}) {
    EXPECT_EQ(path_of_file_url(file_url_of(path)), path);
  }
}

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() {
    std::string pattern = (fs::temp_directory_path() / "qnx-staging-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    outside_ = root_ / "outside";
    staged_ = root_ / "sandbox/staged";
    uploads_ = root_ / "sandbox/work/uploads";
    fs::create_directories(outside_);
  }
  ~StagingTest() override { fs::remove_all(root_); }

  Package package_at(const fs::path& path, std::string_view content) {
    spit(path, content);
    return Package{file_url_of(path.string()), common::types::ObjectKey::try_from("pkg"),
                   value::Sha256::hash(content)};
  }
  // The staged path a request's modules package now names.
  static std::string modules_path(const ExecutorRequest& r) {
    return path_of_file_url(std::get<AnalyzeRequest>(r.request).source_package.bundled_source.uri)
        .value_or("<not a file URL>");
  }

  fs::path root_, outside_, staged_, uploads_;
};

TEST_F(StagingTest, PackagesAreCopiedOnceAndRemotePackagesLeftAlone) {
  RequestStaging staging(staged_.string(), uploads_.string());
  const Package modules = package_at(outside_ / "storage/modules/m.zip", "modules");
  const Package remote{"https://bucket.example/deps.zip?X-Amz-Signature=s",
                       common::types::ObjectKey::try_from("deps"), value::Sha256::hash("deps")};
  auto request = [&] {
    return ExecutorRequest{AnalyzeRequest{SourcePackage{modules, remote}, {}}};
  };

  ExecutorRequest first = request();
  EXPECT_FALSE(staging.stage_from_memory(first)) << "nothing copied yet";
  const RequestStaging::Pending pending = staging.stage(first);
  EXPECT_FALSE(pending.upload || pending.deps_dir);
  const std::string copy = modules_path(first);
  EXPECT_TRUE(copy.starts_with(staged_.string() + "/")) << copy;
  EXPECT_EQ(slurp(copy), "modules");
  EXPECT_EQ(std::get<AnalyzeRequest>(first.request).source_package.external_deps->uri, remote.uri);

  // The next request finds the copy without touching a file.
  ExecutorRequest second = request();
  fs::remove(outside_ / "storage/modules/m.zip");
  EXPECT_TRUE(staging.stage_from_memory(second));
  EXPECT_EQ(modules_path(second), copy);

  // A package that is missing stays named as it was: the program reports it.
  ExecutorRequest missing{AnalyzeRequest{
      SourcePackage{Package{file_url_of((outside_ / "gone.zip").string()),
                            common::types::ObjectKey::try_from("gone"), value::Sha256::hash("")},
                    std::nullopt},
      {}}};
  staging.stage(missing);
  EXPECT_EQ(modules_path(missing), (outside_ / "gone.zip").string());
}

TEST_F(StagingTest, ABuildGetsCopiesOfLocalPackagesOnly) {
  RequestStaging staging(staged_.string(), uploads_.string());
  spit(outside_ / "dir-pkg/package.json", R"({"name":"dir-pkg","version":"1.0.0"})");
  spit(outside_ / "dir-pkg/index.js", "module.exports = 1;");
  spit(outside_ / "vendor/tar-pkg-1.0.0.tgz", "tarball");
  spit(outside_ / "instance_secret", "0123");
  spit(outside_ / "no-manifest/index.js", "x");
  const std::string target = (outside_ / "storage/modules/deps.zip").string();
  ExecutorRequest request{
      BuildDepsRequest{{{"dir-pkg", "file:" + (outside_ / "dir-pkg").string()},
                        {"tar-pkg", "file:" + (outside_ / "vendor/tar-pkg-1.0.0.tgz").string()},
                        {"secret", "file:" + (outside_ / "instance_secret").string()},
                        {"bare-dir", "file:" + (outside_ / "no-manifest").string()},
                        {"relative", "file:vendor/tar-pkg-1.0.0.tgz"},
                        {"registry", "^1.2.3"}},
                       file_url_of(target)}};
  const RequestStaging::Pending pending = staging.stage(request);
  const auto& deps = std::get<BuildDepsRequest>(request.request).deps;

  struct Row {
    std::string version_prefix;
    std::optional<std::string> content_file;  // a file inside the copy, and its content
  };
  ASSERT_TRUE(pending.deps_dir.has_value());
  const std::string inside = "file:" + *pending.deps_dir + "/";
  const std::vector<std::pair<Row, std::string>> rows = {
      {{inside, "index.js"}, "module.exports = 1;"},
      {{inside, ""}, "tarball"},
      // Not a package: not copied, so npm inside cannot read it.
      {{"file:" + (outside_ / "instance_secret").string(), std::nullopt}, ""},
      {{"file:" + (outside_ / "no-manifest").string(), std::nullopt}, ""},
      {{"file:vendor/tar-pkg-1.0.0.tgz", std::nullopt}, ""},
      {{"^1.2.3", std::nullopt}, ""},
  };
  ASSERT_EQ(deps.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [row, content] = rows[i];
    if (!row.content_file) {
      EXPECT_EQ(deps[i].version, row.version_prefix) << deps[i].package;
      continue;
    }
    ASSERT_TRUE(deps[i].version.starts_with(row.version_prefix)) << deps[i].version;
    fs::path copy = deps[i].version.substr(5);
    if (!row.content_file->empty()) copy /= *row.content_file;
    EXPECT_EQ(slurp(copy), content) << deps[i].package;
  }

  // The build uploads inside the sandbox; success moves the archive to storage.
  ASSERT_TRUE(pending.upload.has_value());
  const std::string upload =
      path_of_file_url(std::get<BuildDepsRequest>(request.request).upload_url).value();
  EXPECT_TRUE(upload.starts_with(uploads_.string() + "/")) << upload;
  spit(upload, "archive");
  staging.finish(pending, json::Object{{"type", "success"}});
  EXPECT_EQ(slurp(target), "archive");
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_FALSE(fs::exists(*pending.deps_dir));
}

TEST_F(StagingTest, AFailedBuildStoresNothingAndALinkIsNotFollowed) {
  RequestStaging staging(staged_.string(), uploads_.string());
  const std::string target = (outside_ / "storage/deps.zip").string();
  auto build = [&] { return ExecutorRequest{BuildDepsRequest{{}, file_url_of(target)}}; };

  ExecutorRequest failed = build();
  const RequestStaging::Pending failed_pending = staging.stage(failed);
  const std::string upload =
      path_of_file_url(std::get<BuildDepsRequest>(failed.request).upload_url).value();
  spit(upload, "half");
  staging.finish(failed_pending, json::Object{{"type", "error"}, {"message", "npm failed"}});
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(upload));

  // Code in the sandbox could put a link where the archive belongs, to a file of the server's.
  spit(outside_ / "instance_secret", "0123");
  ExecutorRequest linked = build();
  const RequestStaging::Pending linked_pending = staging.stage(linked);
  const std::string link =
      path_of_file_url(std::get<BuildDepsRequest>(linked.request).upload_url).value();
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(outside_ / "instance_secret", link);
  EXPECT_THROW(staging.finish(linked_pending, json::Object{{"type", "success"}}), errors::Error);
  EXPECT_FALSE(fs::exists(target));

  // A build that says it succeeded but left no archive fails rather than record a package.
  ExecutorRequest empty = build();
  const RequestStaging::Pending empty_pending = staging.stage(empty);
  EXPECT_THROW(staging.finish(empty_pending, json::Object{{"type", "success"}}), errors::Error);
}

}  // namespace staging_test
}  // namespace
}  // namespace quorva::node_executor
