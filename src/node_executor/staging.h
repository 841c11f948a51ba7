#pragma once
// The files of a request that live outside the sandbox, brought inside it.
//
// Requests name local files by "file:" URL: the packages in local module storage (under the
// server's data directory) that an execute or an analysis downloads, the storage path a
// dependency build uploads its archive to, and the local npm packages ("file:/abs/path") a push
// declares. None of those paths exists in the sandbox. So, before a request goes out, the files
// it reads are copied into the process's directory and the request is rewritten to name the
// copies; a build uploads into the directory and, once its reply says it succeeded, the archive
// is copied to the storage path the server asked for (read without following links: the
// sandbox could have put one there).
//
// Package copies are kept for the life of the process, one per source file (packages in storage
// never change under a key; the program checks each download's digest anyway), so a warm call
// finds its copy in memory and touches no file. Local npm packages are copied afresh for each
// build, since they may change between pushes, and removed after it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "node_executor/executor.h"

namespace quorva::node_executor {

// The absolute path a "file:" URL names (percent-escapes decoded), or none for any other URL.
std::optional<std::string> path_of_file_url(std::string_view url);
// The "file:" URL of an absolute path.
std::string file_url_of(const std::string& path);

class RequestStaging {
 public:
  // `staged_dir`: where the copies go, a directory the sandbox sees read-only (so that nothing
  // inside can lead the server's copies elsewhere with a link). `upload_dir`: where builds put
  // their archives, inside the sandbox's writable directory.
  RequestStaging(std::string staged_dir, std::string upload_dir)
      : staged_dir_(std::move(staged_dir)), upload_dir_(std::move(upload_dir)) {}

  // What a rewritten request leaves to do once its reply has come.
  struct Pending {
    // The archive a build puts in the directory, and the storage path it belongs at.
    std::optional<std::pair<std::string, std::string>> upload;
    // The directory of this build's copies of local npm packages.
    std::optional<std::string> deps_dir;
  };

  // Rewrites the request from copies already made, touching no file. False when a copy is still
  // to be made: then call `stage`.
  bool stage_from_memory(ExecutorRequest& request);
  // Makes the copies the request needs and rewrites it. Blocking file work: run it off the
  // executor. Throws when a package cannot be copied.
  Pending stage(ExecutorRequest& request);
  // After the reply (blocking): a successful build's archive moves to its storage path, and
  // whatever the request alone used is removed. Throws when the archive cannot be stored.
  void finish(const Pending& pending, const json::Value& result);

 private:
  // The copy of the package at `path` (made now when there is none yet).
  std::string staged_package(const std::string& path, const value::Sha256Digest& digest);
  std::optional<std::string> known(const std::string& path);

  std::string staged_dir_;
  std::string upload_dir_;
  std::mutex mu_;
  // Guarded by `mu_`: source path -> its copy in the directory.
  std::map<std::string, std::string> packages_;
  uint64_t next_ = 0;
};

}  // namespace quorva::node_executor
