#pragma once
// An advisory lock on a file beside the frame file, so that two instances never write frames
// in the same folder (each would read back and show the other's frame).

#include <string>

class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock on path (created when missing; never removed, since removing a lock
    // file races with the next taker). False only when another holder has it: a folder where
    // the lock file cannot even be made gets no lock, and then no frame file either, which the
    // frame's own error line reports.
    bool acquire(const std::string& path);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
