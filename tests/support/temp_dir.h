#pragma once
// A fresh temporary folder that becomes the working folder for the life of the object,
// so tests that write frame.kwf2 never meet each other's files.

#include <string>

class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string previous_;
};

// Swaps std::cout's buffer for a string buffer for the life of the object.
#include <iostream>
#include <sstream>

class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return buffer_.str(); }
    void clear() { buffer_.str(std::string()); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};
