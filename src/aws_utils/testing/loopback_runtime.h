#pragma once
// The runtime of tests whose clients speak to our loopback servers (the S3 store, the Firehose
// receiver): made once per process, with the proxy variables cleared first, so that no request
// of theirs goes anywhere but to loopback.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "runtime/prod.h"

namespace quorva::aws_utils::testing {

inline std::shared_ptr<runtime::ProdRuntime> loopback_runtime() {
  static auto r = [] {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    return runtime::ProdRuntime::make(runtime::init_executor());
  }();
  return r;
}

// `f` run to its end on that runtime, under the task name `name`.
template <typename T>
T block_on(std::string_view name, runtime::Future<T> f) {
  return loopback_runtime()->block_on(name, std::move(f));
}

}  // namespace quorva::aws_utils::testing
