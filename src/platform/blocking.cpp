#include "platform/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace platform {

runtime::Executor blocking_executor() {
  // Never destroyed: a call still blocked at the end of the process keeps its
  // thread, and joining it there could hang the exit.
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return pool->get_executor();
}

}  // namespace platform
