#pragma once
// An encoding of the latest picture for HTTP clients (the PNG of /snapshot.png), made at most
// once per frame, only when a client asks, and shared by every client that asks for it.
//
// The first request that finds no encoding of the newest frame makes it, on its own serving
// thread; requests that come while it is being made wait without a thread (their connections
// suspended) and get it when it is done, even if a newer frame came meanwhile, so a slow
// encoder never starts a second encoding for those who waited. At most maxWaiting wait; more
// are turned away. Nothing is encoded for a frame nobody asked for, and only the newest
// encoding is kept.

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class SharedEncoding {
public:
    // Turns a picture into the encoded bytes; an empty result means it could not.
    using Encoder = std::function<QByteArray(const QImage&)>;
    SharedEncoding(Encoder encoder, size_t maxWaiting);

    struct Encoded {
        QByteArray bytes;          // shared by every client; empty: the encoder failed
        std::uint64_t number = 0;  // the frame it is of; 0: none yet
        std::uint64_t run = 0;     // and that frame's run (frame_run.h): numbers begin again
    };
    enum class Step {
        Ready,   // the encoding of the frame is there: *out
        Encode,  // the caller makes it: make() next
        Wait,    // another request is making one: suspend, then wait()
        Full,    // maxWaiting wait already
    };
    // What a request for the encoding of frame `number` of `run` does next. Thread-safe.
    Step ask(std::uint64_t number, std::uint64_t run, Encoded* out);
    // After Encode: encodes picture (that frame) outside any lock, keeps the result and
    // returns it; *waiters gets those to resume, who take it with latest().
    Encoded make(const QImage& picture, std::uint64_t number, std::uint64_t run,
                 std::vector<void*>* waiters);
    // After Encode, when the caller's client has gone: nothing is made; *waiters gets those
    // to resume, who ask again.
    void abandon(std::vector<void*>* waiters);
    // After Wait, once the caller's connection is suspended: adds it to the waiters; false
    // when the encoding was finished meanwhile (or stop() was called): the caller resumes
    // itself.
    bool wait(void* waiter);
    // The newest encoding made.
    Encoded latest();
    // The waiters, taken off; later wait() calls return false.
    std::vector<void*> stop();

private:
    const Encoder encoder_;
    const size_t maxWaiting_;
    std::mutex mutex_;
    Encoded latest_;
    bool encoding_ = false;
    bool stopped_ = false;
    size_t promised_ = 0;  // Wait answers given whose wait() has not come yet
    std::vector<void*> waiters_;
};
