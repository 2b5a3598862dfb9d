/*
 * AtomicWrite: replacing a file so that it holds either all of the new
 * content or, after any failure or crash, all of the old.
 *
 * The content goes to a hidden temporary file in the same directory
 * (".NAME.XXXXXX", which store listings skip), is flushed to the disk, and is
 * renamed over the target; the rename is the commit.
 */
#ifndef FIRMWARE_ATOMICWRITE_H
#define FIRMWARE_ATOMICWRITE_H

#include <cstdio>
#include <functional>
#include <string>

// Writes through the callback (which returns false on a failed write).
// Returns 0 on success, else the errno of what failed (EIO when unknown).
int AtomicWrite(const std::string& path, const std::function<bool(FILE*)>& write);

// Test seam: called with the complete temporary file just before the rename;
// returning false abandons the write there, as a crash at that moment would.
typedef bool (*AtomicCommitHook)(const char* temporaryPath);
void SetAtomicCommitHook(AtomicCommitHook hook);

#endif
