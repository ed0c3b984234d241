/*
 * Puts a thin layer between SQLite and its default file system layer and keeps one process-wide
 * total of pages written to write-ahead logs. Once Install has registered the layer, Open opens
 * the real file behind this layer's own header and hands SQLite a method table whose entries
 * forward to that file. The write entry adds to the total on its way, and Count reads it. A
 * connection keeps the layer it was opened with, so one opened before Install adds nothing.
 */
#pragma once
// Counts the database pages SQLite writes in this process: a shim over the default file system
// layer, made the default, that counts each write of a whole page to a write-ahead log (one
// frame: what a transaction writes of one page). Installed before the first database opens.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace kyv::bench {

class PageWrites {
public:
    // The total covers all connections that use the shim and is never reset, so the cost of one
    // piece of work is the difference of two reads.
    static int64_t Count() { return count().load(); }
    static void Install() {
        static bool done = [] {
            // Looked up before the shim is registered: afterwards the default would be the shim
            // itself, and Open would call itself without end.
            base() = sqlite3_vfs_find(nullptr);
            static sqlite3_vfs shim = *base();
            shim.zName = "kyv-page-writes";
            // SQLite allocates this many bytes per open file: room for File, then for the default
            // layer's own structure, which real() finds right behind it.
            shim.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
            shim.xOpen = Open;
            sqlite3_vfs_register(&shim, 1);
            return true;
        }();
        (void)done;
    }

private:
    // The sqlite3_file has to stay the first member, so that the pointer SQLite holds is also the
    // address of the File.
    struct File {
        sqlite3_file base;  // this layer's methods
        // Open sets this, since SQLite supplies the memory and no constructor runs.
        bool wal;
        // the underlying file follows
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static std::atomic<int64_t>& count() {
        static std::atomic<int64_t> n{0};
        return n;
    }
    static sqlite3_vfs*& base() {
        static sqlite3_vfs* b = nullptr;
        return b;
    }
    static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        File* file = Of(f);
        file->wal = (flags & SQLITE_OPEN_WAL) != 0;
        int rc = base()->xOpen(base(), name, file->real(), flags, out);
        if (rc != SQLITE_OK || !file->real()->pMethods) {
            // Null methods tell SQLite that there is no open file to close.
            f->pMethods = nullptr;
            return rc;
        }
        // The default layer's files share one set of methods; each call goes to the file's own.
        static sqlite3_io_methods methods;
        // The copy keeps iVersion, by which SQLite decides whether it may call the shared-memory
        // and mapping methods.
        methods = *file->real()->pMethods;
        methods.xClose = [](sqlite3_file* x) { return Of(x)->real()->pMethods->xClose(Of(x)->real()); };
        methods.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 at) {
            return Of(x)->real()->pMethods->xRead(Of(x)->real(), b, n, at);
        };
        // SQLite's page sizes are powers of two from 512 up. A 4096-byte page passes, as 4096 &
        // 4095 is 0; the 24-byte frame header fails, and the log's own 32-byte header, though a
        // power of two, is below 512. Checkpoints write to the database file, where wal is false,
        // and so do not count.
        methods.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 at) {
            // A frame is written as its 24-byte header, then the page.
            if (Of(x)->wal && n >= 512 && (n & (n - 1)) == 0) count()++;
            return Of(x)->real()->pMethods->xWrite(Of(x)->real(), b, n, at);
        };
        methods.xTruncate = [](sqlite3_file* x, sqlite3_int64 size) { return Of(x)->real()->pMethods->xTruncate(Of(x)->real(), size); };
        methods.xSync = [](sqlite3_file* x, int fl) { return Of(x)->real()->pMethods->xSync(Of(x)->real(), fl); };
        methods.xFileSize = [](sqlite3_file* x, sqlite3_int64* size) { return Of(x)->real()->pMethods->xFileSize(Of(x)->real(), size); };
        methods.xLock = [](sqlite3_file* x, int l) { return Of(x)->real()->pMethods->xLock(Of(x)->real(), l); };
        methods.xUnlock = [](sqlite3_file* x, int l) { return Of(x)->real()->pMethods->xUnlock(Of(x)->real(), l); };
        methods.xCheckReservedLock = [](sqlite3_file* x, int* r) {
            return Of(x)->real()->pMethods->xCheckReservedLock(Of(x)->real(), r);
        };
        methods.xFileControl = [](sqlite3_file* x, int op, void* arg) {
            return Of(x)->real()->pMethods->xFileControl(Of(x)->real(), op, arg);
        };
        methods.xSectorSize = [](sqlite3_file* x) { return Of(x)->real()->pMethods->xSectorSize(Of(x)->real()); };
        methods.xDeviceCharacteristics = [](sqlite3_file* x) {
            return Of(x)->real()->pMethods->xDeviceCharacteristics(Of(x)->real());
        };
        methods.xShmMap = [](sqlite3_file* x, int pg, int sz, int ext, void volatile** p) {
            return Of(x)->real()->pMethods->xShmMap(Of(x)->real(), pg, sz, ext, p);
        };
        methods.xShmLock = [](sqlite3_file* x, int off, int n, int fl) {
            return Of(x)->real()->pMethods->xShmLock(Of(x)->real(), off, n, fl);
        };
        methods.xShmBarrier = [](sqlite3_file* x) { Of(x)->real()->pMethods->xShmBarrier(Of(x)->real()); };
        methods.xShmUnmap = [](sqlite3_file* x, int del) { return Of(x)->real()->pMethods->xShmUnmap(Of(x)->real(), del); };
        methods.xFetch = [](sqlite3_file* x, sqlite3_int64 at, int n, void** p) {
            return Of(x)->real()->pMethods->xFetch(Of(x)->real(), at, n, p);
        };
        methods.xUnfetch = [](sqlite3_file* x, sqlite3_int64 at, void* p) {
            return Of(x)->real()->pMethods->xUnfetch(Of(x)->real(), at, p);
        };
        f->pMethods = &methods;
        return rc;
    }
};

}  // namespace kyv::bench
