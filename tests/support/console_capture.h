#pragma once
// The one way tests take over a console stream (std::cout or std::cerr): for the life of the
// object, what the stream is given is collected as text, or handed to another stream buffer
// (a sink that counts lines, say). The stream gets its own buffer back when the object goes.

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

class ConsoleCapture {
public:
    explicit ConsoleCapture(std::ostream& stream = std::cout)
        : stream_(stream), old_(stream.rdbuf(text_.rdbuf()))
    {}
    ConsoleCapture(std::ostream& stream, std::streambuf* sink)
        : stream_(stream), old_(stream.rdbuf(sink))
    {}
    ~ConsoleCapture() { stream_.rdbuf(old_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // What was collected (nothing when the output went to another buffer).
    std::string text() const { return text_.str(); }
    std::vector<std::string> lines() const;
    void clear() { text_.str(std::string()); }

private:
    std::ostringstream text_;  // constructed before the stream is pointed at it
    std::ostream& stream_;
    std::streambuf* old_;
};
