/*
 * Counts the syncs SQLite asks for by putting a VFS of its own in front of the default one. The
 * constructor copies the default VFS, replaces its file operations and registers the copy as
 * default. From then on open wraps each real file in a File whose methods pass every call to the
 * inner file, and sync adds to the shared counter on the way. The destructor makes the real VFS
 * the default again.
 */
#include "support/disk_syncs.h"

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace qs::test {
namespace {

// Atomic because connections on several threads may sync while a test reads the count.
std::atomic<std::uint64_t> syncs{0};
// Kept once found: a connection opened through the layer may outlive it.
sqlite3_vfs* real = nullptr;
bool active = false;
// SQLite links this object into its list instead of copying it, so it must have static storage.
sqlite3_vfs counting{};

// The real file follows this header in the memory SQLite gives out.
struct File {
  // Must stay first: SQLite knows the file only as a sqlite3_file*, and the casts to File* rely on
  // both having the same address.
  sqlite3_file base;
  sqlite3_file* inner;
};
sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<File*>(file)->inner; }
const sqlite3_io_methods& of(sqlite3_file* file) { return *inner(file)->pMethods; }

int close(sqlite3_file* f) { return of(f).xClose(inner(f)); }
int read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return of(f).xRead(inner(f), out, n, at); }
int write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) { return of(f).xWrite(inner(f), in, n, at); }
int truncate(sqlite3_file* f, sqlite3_int64 size) { return of(f).xTruncate(inner(f), size); }
int sync(sqlite3_file* f, int flags) {
  syncs.fetch_add(1);
  return of(f).xSync(inner(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return of(f).xFileSize(inner(f), size); }
int lock(sqlite3_file* f, int level) { return of(f).xLock(inner(f), level); }
int unlock(sqlite3_file* f, int level) { return of(f).xUnlock(inner(f), level); }
int reserved(sqlite3_file* f, int* out) { return of(f).xCheckReservedLock(inner(f), out); }
int control(sqlite3_file* f, int op, void* arg) { return of(f).xFileControl(inner(f), op, arg); }
int sector(sqlite3_file* f) { return of(f).xSectorSize(inner(f)); }
int device(sqlite3_file* f) { return of(f).xDeviceCharacteristics(inner(f)); }
int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return of(f).xShmMap(inner(f), page, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) { return of(f).xShmLock(inner(f), offset, n, flags); }
void shm_barrier(sqlite3_file* f) { of(f).xShmBarrier(inner(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return of(f).xShmUnmap(inner(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return of(f).xFetch(inner(f), at, n, out); }
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return of(f).xUnfetch(inner(f), at, p); }

// The leading 3 is the structure version, which tells SQLite that the shared memory and fetch
// methods are there too.
const sqlite3_io_methods methods = {3,        close,   read,      write,     truncate,    sync,
                                    file_size, lock,    unlock,    reserved,  control,     sector,
                                    device,   shm_map, shm_lock,  shm_barrier, shm_unmap, fetch,
                                    unfetch};

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* wrapped = reinterpret_cast<File*>(file);
  // The inner file starts right behind the header; with a 16-byte File and a real szOsFile of 120,
  // SQLite allocates 136 bytes and the inner file begins at byte 16.
  wrapped->inner = reinterpret_cast<sqlite3_file*>(wrapped + 1);
  const int rc = real->xOpen(real, name, wrapped->inner, flags, out_flags);
  // SQLite calls xClose even after a failed open if pMethods is set, so it stays null whenever the
  // real open left it null.
  wrapped->base.pMethods = wrapped->inner->pMethods ? &methods : nullptr;
  return rc;
}
int remove(sqlite3_vfs*, const char* name, int sync_dir) { return real->xDelete(real, name, sync_dir); }
int access(sqlite3_vfs*, const char* name, int flags, int* out) { return real->xAccess(real, name, flags, out); }
int full_path(sqlite3_vfs*, const char* name, int n, char* out) { return real->xFullPathname(real, name, n, out); }

}  // namespace

DiskSyncs::DiskSyncs() {
  if (active) throw std::logic_error("one DiskSyncs at a time");
  active = true;
  sqlite3_initialize();
  if (real == nullptr) real = sqlite3_vfs_find(nullptr);
  // Copying the whole structure keeps the entries not replaced below, such as time, sleep and
  // randomness, working as in the real VFS.
  counting = *real;
  counting.zName = "qs-counting";
  counting.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  counting.pNext = nullptr;
  counting.xOpen = open;
  counting.xDelete = remove;
  counting.xAccess = access;
  counting.xFullPathname = full_path;
  sqlite3_vfs_register(&counting, 1);
  // Reset on each construction, as the counter outlives the object.
  syncs = 0;
}

DiskSyncs::~DiskSyncs() {
  sqlite3_vfs_unregister(&counting);
  // Registering a VFS that is already in the list is allowed and makes it the default again.
  sqlite3_vfs_register(real, 1);
  active = false;
}

std::uint64_t DiskSyncs::count() const { return syncs.load(); }

}  // namespace qs::test
