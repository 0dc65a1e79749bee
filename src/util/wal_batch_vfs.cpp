#include "util/wal_batch_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace quro::util {
namespace {

constexpr size_t kMaxHeld = 4 << 20;

sqlite3_vfs* gBase = nullptr;
sqlite3_vfs gVfs;

// SQLite allocates szOsFile bytes per open file: this header, then the
// underlying layer's own file object.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
    // A database file and its log, opened by the same connection: the
    // log's held bytes go out before the database's shared index is
    // touched, where other connections learn of new frames.
    const char* name;  // as SQLite passed it; a log's database name points into the same text
    File* pair;
    unsigned char* held;  // bytes written but not yet passed on
    size_t len;
    size_t cap;
    sqlite3_int64 at;  // file offset of held[0]
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The database files open through this layer, for their logs to find.
std::mutex gMainsMu;
std::vector<File*> gMains;

void pairLog(File* log) {
    const char* db = sqlite3_filename_database(log->name);
    std::lock_guard lk(gMainsMu);
    for (File* m : gMains)
        if (m->name == db && !m->pair) {
            m->pair = log;
            log->pair = m;
            return;
        }
}

void unpair(File* f) {
    std::lock_guard lk(gMainsMu);
    if (f->pair) f->pair->pair = nullptr;
    f->pair = nullptr;
    std::erase(gMains, f);
}
const sqlite3_io_methods* realOf(File* f) { return f->real->pMethods; }

// The layer below takes writes of at most 128 KiB - 1 (the unix one masks
// larger sizes and reports a full disk when nothing is left).
constexpr size_t kMaxWrite = (128 << 10) - (4 << 10);

int flush(File* f) {
    int rc = SQLITE_OK;
    for (size_t done = 0; rc == SQLITE_OK && done < f->len; done += kMaxWrite) {
        const size_t n = std::min(kMaxWrite, f->len - done);
        rc = realOf(f)->xWrite(f->real, f->held + done, static_cast<int>(n), f->at + static_cast<sqlite3_int64>(done));
    }
    f->len = 0;
    return rc;
}

int xClose(sqlite3_file* p) {
    File* f = self(p);
    int rc = flush(f);
    unpair(f);
    const int closed = realOf(f)->xClose(f->real);
    std::free(f->held);
    f->held = nullptr;
    f->cap = 0;
    return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file* p, void* buf, int n, sqlite3_int64 off) {
    File* f = self(p);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realOf(f)->xRead(f->real, buf, n, off);
}

int xWrite(sqlite3_file* p, const void* buf, int n, sqlite3_int64 off) {
    File* f = self(p);
    if (!f->wal || n <= 0) return realOf(f)->xWrite(f->real, buf, n, off);
    const auto size = static_cast<size_t>(n);
    if (f->len > 0 && (off != f->at + static_cast<sqlite3_int64>(f->len) || f->len + size > kMaxHeld)) {
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    }
    if (f->len + size > f->cap) {
        size_t cap = f->cap ? f->cap : 64 << 10;
        while (cap < f->len + size) cap *= 2;
        auto* grown = static_cast<unsigned char*>(cap <= kMaxHeld ? std::realloc(f->held, cap) : nullptr);
        if (!grown) {
            // No memory: write it as it comes.
            if (int rc = flush(f); rc != SQLITE_OK) return rc;
            return realOf(f)->xWrite(f->real, buf, n, off);
        }
        f->held = grown;
        f->cap = cap;
    }
    if (f->len == 0) f->at = off;
    std::memcpy(f->held + f->len, buf, size);
    f->len += size;
    return SQLITE_OK;
}

int xTruncate(sqlite3_file* p, sqlite3_int64 size) {
    File* f = self(p);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realOf(f)->xTruncate(f->real, size);
}

int xSync(sqlite3_file* p, int flags) {
    File* f = self(p);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realOf(f)->xSync(f->real, flags);
}

int xFileSize(sqlite3_file* p, sqlite3_int64* size) {
    File* f = self(p);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realOf(f)->xFileSize(f->real, size);
}

int xLock(sqlite3_file* p, int level) { return realOf(self(p))->xLock(self(p)->real, level); }
int xUnlock(sqlite3_file* p, int level) { return realOf(self(p))->xUnlock(self(p)->real, level); }
int xCheckReservedLock(sqlite3_file* p, int* out) { return realOf(self(p))->xCheckReservedLock(self(p)->real, out); }

// Not a point to write at: SQLite ignores what some of these return, and
// none of them reads or writes the file's content.
int xFileControl(sqlite3_file* p, int op, void* arg) { return realOf(self(p))->xFileControl(self(p)->real, op, arg); }

int xSectorSize(sqlite3_file* p) { return realOf(self(p))->xSectorSize(self(p)->real); }
int xDeviceCharacteristics(sqlite3_file* p) { return realOf(self(p))->xDeviceCharacteristics(self(p)->real); }

// Before the shared index changes (a commit publishes its frames between
// two barriers) the log is written out, whatever the connection's
// synchronous setting.
int flushLog(File* db) { return db->pair && db->pair->wal ? flush(db->pair) : SQLITE_OK; }

int xShmMap(sqlite3_file* p, int region, int size, int extend, void volatile** out) {
    return realOf(self(p))->xShmMap(self(p)->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* p, int offset, int n, int flags) {
    if (int rc = flushLog(self(p)); rc != SQLITE_OK) return rc;
    return realOf(self(p))->xShmLock(self(p)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* p) {
    (void)flushLog(self(p));  // a failed write fails the sync that follows
    realOf(self(p))->xShmBarrier(self(p)->real);
}
int xShmUnmap(sqlite3_file* p, int deleteFlag) { return realOf(self(p))->xShmUnmap(self(p)->real, deleteFlag); }

int xFetch(sqlite3_file* p, sqlite3_int64 off, int n, void** out) {
    File* f = self(p);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realOf(f)->xFetch(f->real, off, n, out);
}
int xUnfetch(sqlite3_file* p, sqlite3_int64 off, void* ptr) {
    return realOf(self(p))->xUnfetch(self(p)->real, off, ptr);
}

// One table per version of the underlying layer's, so that SQLite calls
// only what that layer has.
sqlite3_io_methods methodsFor(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = xClose;
    m.xRead = xRead;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    m.xFileSize = xFileSize;
    m.xLock = xLock;
    m.xUnlock = xUnlock;
    m.xCheckReservedLock = xCheckReservedLock;
    m.xFileControl = xFileControl;
    m.xSectorSize = xSectorSize;
    m.xDeviceCharacteristics = xDeviceCharacteristics;
    if (version >= 2) {
        m.xShmMap = xShmMap;
        m.xShmLock = xShmLock;
        m.xShmBarrier = xShmBarrier;
        m.xShmUnmap = xShmUnmap;
    }
    if (version >= 3) {
        m.xFetch = xFetch;
        m.xUnfetch = xUnfetch;
    }
    return m;
}

const sqlite3_io_methods kMethods[3] = {methodsFor(1), methodsFor(2), methodsFor(3)};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* outFlags) {
    File* f = self(p);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->real->pMethods = nullptr;
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    f->held = nullptr;
    f->len = f->cap = 0;
    f->at = 0;
    f->name = name;
    f->pair = nullptr;
    const int rc = gBase->xOpen(gBase, name, f->real, flags, outFlags);
    // Whenever the layer below gave its file methods, SQLite closes the file
    // through ours, even after a failed open.
    const sqlite3_io_methods* m = f->real->pMethods;
    p->pMethods = m ? &kMethods[m->iVersion >= 3 ? 2 : m->iVersion == 2 ? 1 : 0] : nullptr;
    if (rc == SQLITE_OK && name) {
        if (flags & SQLITE_OPEN_MAIN_DB) {
            std::lock_guard lk(gMainsMu);
            gMains.push_back(f);
        } else if (f->wal) {
            pairLog(f);
        }
    }
    return rc;
}

}  // namespace

const char* WalBatchVfs() {
    static std::once_flag once;
    static const char* name = nullptr;
    std::call_once(once, [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (!base) return;
        gBase = base;
        gVfs = *base;  // every other method is the underlying layer's own
        gVfs.pNext = nullptr;
        gVfs.zName = "quro-wal-batch";
        gVfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
        gVfs.xOpen = xOpen;
        if (sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK) name = gVfs.zName;
    });
    return name;
}

}  // namespace quro::util
