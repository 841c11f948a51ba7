#include "node_executor/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/error/error.h"

namespace quorva::node_executor {

namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A local npm package the sandbox may be given: a package directory, or a tarball. Anything
// else a push names (a file of the server's, say) stays outside, and npm fails to find it.
bool is_local_package(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fs::is_regular_file(path / "package.json", ec);
  if (!fs::is_regular_file(path, ec)) return false;
  const std::string name = path.filename().string();
  return name.ends_with(".tgz") || name.ends_with(".tar.gz") || name.ends_with(".tar");
}

void copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_directory(from, ec)) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    throw errors::Error(
        fmt::format("Failed to copy {} for the Node executor: {}", from.string(), ec.message()));
  }
}

SourcePackage* source_package_of(ExecutorRequest& request) {
  if (auto* execute = std::get_if<ExecuteActionRequest>(&request.request)) {
    return &execute->request.source_package;
  }
  if (auto* analyze = std::get_if<AnalyzeRequest>(&request.request)) {
    return &analyze->source_package;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> path_of_file_url(std::string_view url) {
  if (!url.starts_with("file://")) return std::nullopt;
  url.remove_prefix(7);
  if (url.starts_with("localhost/")) url.remove_prefix(9);
  if (!url.starts_with("/")) return std::nullopt;
  std::string path;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    if (i + 2 >= url.size() || hex_value(url[i + 1]) < 0 || hex_value(url[i + 2]) < 0) {
      return std::nullopt;
    }
    const char decoded = static_cast<char>(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2]));
    if (decoded == '\0') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return path;
}

std::string file_url_of(const std::string& path) {
  std::string out = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> RequestStaging::known(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = packages_.find(path);
  if (it == packages_.end()) return std::nullopt;
  return it->second;
}

bool RequestStaging::stage_from_memory(ExecutorRequest& request) {
  SourcePackage* source = source_package_of(request);
  if (source == nullptr) return false;
  std::vector<Package*> packages{&source->bundled_source};
  if (source->external_deps) packages.push_back(&*source->external_deps);
  std::vector<std::string> rewritten;
  for (Package* package : packages) {
    std::optional<std::string> path = path_of_file_url(package->uri);
    if (!path) {
      rewritten.push_back(package->uri);
      continue;
    }
    std::optional<std::string> copy = known(*path);
    if (!copy) return false;
    rewritten.push_back(file_url_of(*copy));
  }
  for (size_t i = 0; i < packages.size(); ++i) packages[i]->uri = std::move(rewritten[i]);
  return true;
}

std::string RequestStaging::staged_package(const std::string& path,
                                           const value::Sha256Digest& digest) {
  if (auto copy = known(path)) return *copy;
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = next_++;
  }
  const fs::path dir = staged_dir_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Named after the digest: two requests copying one package at once end with the same file.
  const fs::path copy = dir / fmt::format("{}.zip", digest.as_hex());
  const fs::path partial = dir / fmt::format(".{}.partial", n);
  std::error_code copy_ec;
  fs::copy_file(path, partial, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) {
    fs::remove(partial, ec);
    // A package that cannot be read stays as it was named: the program then reports it missing,
    // as it would without the sandbox.
    return {};
  }
  fs::rename(partial, copy, ec);
  if (ec) {
    fs::remove(partial, ec);
    throw errors::Error(
        fmt::format("Failed to stage {} for the Node executor: {}", path, ec.message()));
  }
  std::lock_guard lock(mu_);
  packages_.emplace(path, copy.string());
  return copy.string();
}

RequestStaging::Pending RequestStaging::stage(ExecutorRequest& request) {
  Pending pending;
  if (SourcePackage* source = source_package_of(request)) {
    std::vector<Package*> packages{&source->bundled_source};
    if (source->external_deps) packages.push_back(&*source->external_deps);
    for (Package* package : packages) {
      std::optional<std::string> path = path_of_file_url(package->uri);
      if (!path) continue;
      const std::string copy = staged_package(*path, package->sha256);
      if (!copy.empty()) package->uri = file_url_of(copy);
    }
    return pending;
  }
  auto* build = std::get_if<BuildDepsRequest>(&request.request);
  if (build == nullptr) return pending;
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = next_++;
  }
  if (std::optional<std::string> target = path_of_file_url(build->upload_url)) {
    const fs::path dir = upload_dir_;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string upload = (dir / fmt::format("{}.zip", n)).string();
    pending.upload.emplace(upload, *target);
    build->upload_url = file_url_of(upload);
  }
  for (common::functions::NodeDependency& dep : build->deps) {
    if (!dep.version.starts_with("file:") || dep.version.starts_with("file://")) continue;
    fs::path source = fs::path(dep.version.substr(5)).lexically_normal();
    if (!source.has_filename()) source = source.parent_path();
    if (!source.is_absolute() || !is_local_package(source)) continue;
    if (!pending.deps_dir) {
      pending.deps_dir = (fs::path(staged_dir_) / fmt::format("deps-{}", n)).string();
    }
    // One directory per dependency: two packages may share a file name.
    const fs::path into = fs::path(*pending.deps_dir) / std::to_string(&dep - build->deps.data());
    std::error_code ec;
    fs::create_directories(into, ec);
    const fs::path copy = into / source.filename();
    copy_into(source, copy);
    dep.version = "file:" + copy.string();
  }
  return pending;
}

void RequestStaging::finish(const Pending& pending, const json::Value& result) {
  std::error_code ec;
  if (pending.deps_dir) fs::remove_all(*pending.deps_dir, ec);
  if (!pending.upload) return;
  const auto& [upload, target] = *pending.upload;
  struct Removed {
    const std::string& path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removed{upload};
  const json::Value* type = result.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "success") return;
  const auto fail = [&](std::string_view why) {
    return errors::Error(
        fmt::format("Failed to store the dependency package at {}: {}", target, why));
  };
  const int in = ::open(upload.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw fail(std::strerror(errno));
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed_in{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) throw fail("not a regular file");
  fs::create_directories(fs::path(target).parent_path(), ec);
  const std::string partial = target + ".partial";
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw fail(std::strerror(errno));
  bool written = true;
  {
    Closed closed_out{out};
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        written = false;
        break;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          written = false;
          break;
        }
        off += w;
      }
      if (!written) break;
    }
    written = written && ::fsync(out) == 0;
  }
  const int err = errno;
  if (!written || ::rename(partial.c_str(), target.c_str()) != 0) {
    const int why = written ? errno : err;
    ::unlink(partial.c_str());
    throw fail(std::strerror(why));
  }
}

}  // namespace quorva::node_executor
