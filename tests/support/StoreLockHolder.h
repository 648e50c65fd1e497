#pragma once
// Another process that holds the store file's lock. It is forked when made, before the launch
// under test opens the store (so that it shares no connection with it, and before any thread of
// the test starts); it opens the file only when asked to lock it, holds the lock until asked to
// end it, and ends with the object (its lock goes with it).
#include <sys/types.h>

#include <string>

namespace quorvel::test {

class StoreLockHolder {
public:
    /// `lockSql` takes the lock when lock() asks; `releaseSql` ends it when release() asks.
    StoreLockHolder(std::string path, std::string lockSql, std::string releaseSql = "COMMIT");
    ~StoreLockHolder();
    StoreLockHolder(const StoreLockHolder&) = delete;
    StoreLockHolder& operator=(const StoreLockHolder&) = delete;

    /// Has the other process open the file and run `lockSql`; true once it holds the lock.
    bool lock();
    /// Has it run `releaseSql` and close the file; true once it did.
    bool release();

private:
    bool ask(char command);

    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace quorvel::test
