// The studio API proxy's connectivity state.
#pragma once

#include <atomic>

namespace qs::proxy {

// The process-wide offline flag: set when a forwarded request finds no
// network, cleared by any answer and by a good sync pass. Read and written
// without a lock by the proxy, the sync loop, the tray, the state document
// and the upload readiness check.
struct ProxyRuntime {
  std::atomic<bool> offline{false};
};

}  // namespace qs::proxy
