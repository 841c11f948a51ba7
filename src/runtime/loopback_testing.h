#pragma once
// The production runtime of tests whose clients speak to servers of their own on loopback (a
// fetch receiver, the S3 store, the Firehose receiver): made once per process, with the proxy
// variables cleared first, so that no request of theirs goes anywhere but where the test sends it.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "runtime/prod.h"

namespace quorva::runtime::testing {

// The machine's proxy variables cleared, so that this process's requests go where it sends them.
inline void clear_proxy_variables() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
}

inline std::shared_ptr<ProdRuntime> loopback_runtime() {
  static auto r = [] {
    clear_proxy_variables();
    return ProdRuntime::make(init_executor());
  }();
  return r;
}

// `f` run to its end on that runtime, under the task name `name`.
template <typename T>
T block_on(std::string_view name, Future<T> f) {
  return loopback_runtime()->block_on(name, std::move(f));
}

}  // namespace quorva::runtime::testing
