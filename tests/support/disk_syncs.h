// The disk syncs SQLite asks for in this process, counted: while a
// `DiskSyncs` lives, connections opened after it was made go through a layer
// over the default file system that counts each file's sync.
#pragma once

#include <cstdint>

namespace qs::test {

class DiskSyncs {
 public:
  DiskSyncs();
  ~DiskSyncs();
  DiskSyncs(const DiskSyncs&) = delete;
  DiskSyncs& operator=(const DiskSyncs&) = delete;

  // Syncs since this was made.
  std::uint64_t count() const;
};

}  // namespace qs::test
