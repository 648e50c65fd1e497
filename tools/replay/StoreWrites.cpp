/*
 * Counts the bytes SQLite writes by wrapping its default VFS in one that hands every file call to
 * the default VFS and adds the size of each xWrite to one process-wide total. countStoreWrites
 * copies the default VFS and swaps in its own xOpen and a larger per-file size. It registers the
 * copy as the new default, so it must run before any database is opened. Each open file holds the
 * real VFS's file right after its own header, and every forwarding method reaches that file
 * through real().
 */
#include "StoreWrites.h"

#include <sqlite3.h>

#include <atomic>

namespace quorvel::replay {

namespace {

// Sum of n over every xWrite call, added before the real write runs, so a failed write counts too;
// atomic so that several connections can add to it without a lock.
std::atomic<std::uint64_t> written{0};
// The default VFS found at registration; once non-null, a second countStoreWrites call returns
// true without registering again.
sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs countingVfs;
sqlite3_io_methods countingMethods;

/// A file of the counting system: the real system's file follows it in the same allocation.
struct CountingFile {
    // It must be the first member: SQLite passes a pointer to it, and real() treats that same
    // address as the CountingFile.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<CountingFile*>(f)->real;
}

int xClose(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
int xRead(sqlite3_file* f, void* buffer, int n, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buffer, n, offset);
}
int xWrite(sqlite3_file* f, const void* buffer, int n, sqlite3_int64 offset) {
    written += static_cast<std::uint64_t>(n);
    return real(f)->pMethods->xWrite(real(f), buffer, n, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, n, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<CountingFile*>(f);
    // The real file starts at the first byte past this header, in the extra realVfs->szOsFile
    // bytes that szOsFile reserves.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    int rc = realVfs->xOpen(realVfs, name, file->real, flags, outFlags);
    // Without methods the file is not open, and SQLite calls nothing on it.
    file->base.pMethods = file->real->pMethods != nullptr && file->real->pMethods->iVersion >= 3
                              ? &countingMethods
                              : nullptr;
    // The open succeeded, but the real methods are older than version 3. The version-3 counting
    // table would forward shared-memory and fetch calls they may lack, so the real file is closed
    // and the open is refused.
    if (rc == SQLITE_OK && file->base.pMethods == nullptr && file->real->pMethods != nullptr) {
        file->real->pMethods->xClose(file->real);
        return SQLITE_CANTOPEN;
    }
    return rc;
}

}  // namespace

bool countStoreWrites() {
    if (realVfs != nullptr) {
        return true;
    }
    realVfs = sqlite3_vfs_find(nullptr);
    if (realVfs == nullptr) {
        return false;
    }
    // Copying keeps every other call of the default VFS (delete, access, randomness, time) as it
    // is. If the default szOsFile is 120, each counting file gets sizeof(CountingFile) + 120
    // bytes.
    countingVfs = *realVfs;
    countingVfs.zName = "quorvel-replay-counting";
    countingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + realVfs->szOsFile;
    countingVfs.xOpen = xOpen;
    countingMethods = sqlite3_io_methods{3,
                                         xClose,
                                         xRead,
                                         xWrite,
                                         xTruncate,
                                         xSync,
                                         xFileSize,
                                         xLock,
                                         xUnlock,
                                         xCheckReservedLock,
                                         xFileControl,
                                         xSectorSize,
                                         xDeviceCharacteristics,
                                         xShmMap,
                                         xShmLock,
                                         xShmBarrier,
                                         xShmUnmap,
                                         xFetch,
                                         xUnfetch};
    // The 1 makes this VFS the default, so later opens that name no VFS go through the counting
    // one.
    return sqlite3_vfs_register(&countingVfs, 1) == SQLITE_OK;
}

// Reads the running total for every connection opened after registration; it is never reset.
std::uint64_t storeBytesWritten() {
    return written;
}

}  // namespace quorvel::replay
