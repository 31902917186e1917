/*
 * Lets one request encode a picture while others wait for its result. Encode from ask() must be
 * followed by make() or abandon(), since only these clear encoding_ and hand over the waiters.
 * Wait must be followed by one wait(), which gives back the promised place.
 */
#include "services/viewer/http_encoding.h"

#include <utility>

SharedEncoding::SharedEncoding(Encoder encoder, size_t maxWaiting)
    : encoder_(std::move(encoder)), maxWaiting_(maxWaiting)
{}

SharedEncoding::Step SharedEncoding::ask(std::uint64_t number, std::uint64_t run, Encoded* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Number 0 never matches, because latest_ starts out with it before anything is encoded.
    if (latest_.number == number && latest_.run == run && number != 0) {
        *out = latest_;
        return Step::Ready;
    }
    if (!encoding_) {
        encoding_ = true;
        return Step::Encode;
    }
    // Promised places count too: with maxWaiting_ 2, one waiter and one promise give Full.
    if (waiters_.size() + promised_ >= maxWaiting_)
        return Step::Full;
    ++promised_;
    return Step::Wait;
}

SharedEncoding::Encoded SharedEncoding::make(const QImage& picture, std::uint64_t number,
                                             std::uint64_t run, std::vector<void*>* waiters)
{
    Encoded made;
    // Runs before the lock is taken, so other requests can still ask() meanwhile.
    made.bytes = encoder_(picture);
    made.number = number;
    made.run = run;
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = made;
    encoding_ = false;
    waiters->swap(waiters_);
    waiters_.clear();
    return made;
}

void SharedEncoding::abandon(std::vector<void*>* waiters)
{
    std::lock_guard<std::mutex> lock(mutex_);
    encoding_ = false;
    waiters->swap(waiters_);
    waiters_.clear();
}

bool SharedEncoding::wait(void* waiter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --promised_;
    // With no encoding under way, no make() would come to hand this waiter back.
    if (!encoding_ || stopped_)
        return false;
    waiters_.push_back(waiter);
    return true;
}

SharedEncoding::Encoded SharedEncoding::latest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

std::vector<void*> SharedEncoding::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    return std::exchange(waiters_, {});
}
