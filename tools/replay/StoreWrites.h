#pragma once
// Counts the bytes SQLite writes in this process (the framework's store, its write-ahead log and
// any temporary file), through a file system of its own that SQLite uses in place of its default
// one and that hands every call on to it.
#include <cstdint>

namespace quorvel::replay {

/// Puts the counting file system in place; call it before anything opens a database. False when
/// SQLite has no default file system to wrap.
bool countStoreWrites();

/// The bytes written since countStoreWrites().
std::uint64_t storeBytesWritten();

}  // namespace quorvel::replay
