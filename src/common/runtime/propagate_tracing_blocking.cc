#include "common/runtime/propagate_tracing_blocking.h"

#include <algorithm>
#include <thread>

namespace quorva::runtime::blocking_detail {

boost::asio::thread_pool& blocking_pool() {
  // Blocking work mostly waits on disks and the network, so the pool has more threads than cores.
  // Never destroyed: work may still run while the process exits.
  static boost::asio::thread_pool* pool =
      new boost::asio::thread_pool(std::max<unsigned>(8, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace quorva::runtime::blocking_detail
