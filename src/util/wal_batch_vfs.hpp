// A thin layer over SQLite's default file layer for the handle that writes
// batches of rows: the frames of one transaction go to the write-ahead log
// in one system call instead of two per page.
//
// SQLite writes every frame of the log as a small header and a page, each
// with its own pwrite. A commit of a few dozen pages is then a hundred-odd
// system calls, which on a virtual machine cost more than the sync that ends
// the commit. Here writes that continue one another at the end of the log are
// kept in memory and written together (in writes of up to 124 KiB) at the
// next operation on the file that depends on its content: the sync of the
// commit, a read, a size query, a truncation, a close, or a write elsewhere
// (and whenever 4 MiB are held).
//
// What other handles see does not change: a frame becomes visible to them
// only through the shared index, and the log's held bytes are written before
// its database file's shared index is locked or changed (and before every
// sync). Files other than a write-ahead log are passed through untouched.
#pragma once

namespace quro::util {

// The name of the layer, registered with SQLite on the first call (not as
// the default); null when it could not be registered. Call after SQLite's
// start-up configuration is done.
const char* WalBatchVfs();

}  // namespace quro::util
