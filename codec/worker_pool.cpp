#include "codec/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Each run is one batch: the caller publishes the task and its count under the mutex, bumps the
// batch number and wakes the threads; every participant then claims task numbers from one
// atomic counter until they run out. A thread counts itself in (busy) under the mutex before it
// claims anything and out after its last task; the caller returns once no thread is busy, so
// every claimed task has returned. A thread that wakes after its batch is over finds no task
// left and goes back to sleep; the next batch waits for it to leave before resetting the
// counter.
//
// A thread with nothing to claim sleeps at once. Watching for the next batch instead (a
// frame's batches follow one another within tens of microseconds) would start the threads
// sooner, but a frame's threads spent more time watching than the earlier start saved them,
// and between frames, when they wait for the camera, they watched for nothing. A waking
// thread is late for its batch by the time it takes to run again, which costs that batch only
// what the late thread would have done meanwhile: the caller claims tasks from the start.
// The caller is the one whose wait for the batch's last thread holds up the frame: it first
// watches the busy count for a short while before it sleeps. The watch only reads; every
// change is still made under the mutex, and the wait keeps its predicate, so a change seen
// early and one slept through end the same.
//
// A job aside is one more thing to wake for: the first thread to see it takes it under the
// mutex, runs it outside, and says it is done under the mutex again.
struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;      // threads: a new batch, or stop
    std::condition_variable finished;  // caller: the last busy thread left the batch
    const std::function<void(int)>* task = nullptr;
    int count = 0;
    std::atomic<int> next{0};  // next unclaimed task number
    std::atomic<int> busy{0};  // threads inside the current batch; changed under the mutex
    std::atomic<unsigned long> batch{0};  // number of the current batch; changed under the mutex
    std::atomic<bool> stopping{false};    // changed under the mutex
    std::vector<std::thread> threads;

    enum Aside { NO_ASIDE, ASIDE_WAITING, ASIDE_RUNNING };
    std::function<void()> aside;              // the job, while it waits to be taken
    std::atomic<int> asideState{NO_ASIDE};    // changed under the mutex
    std::condition_variable asideDone;        // caller: the job has returned

    bool newWork(unsigned long seen) const
    {
        return stopping || batch != seen || asideState == ASIDE_WAITING;
    }

    // Takes the waiting job and runs it; called with the lock held, returns with it held.
    void runAside(std::unique_lock<std::mutex>& lock)
    {
        asideState = ASIDE_RUNNING;
        const std::function<void()> job = std::move(aside);
        aside = nullptr;
        lock.unlock();
        job();
        lock.lock();
        asideState = NO_ASIDE;
        asideDone.notify_all();
    }

    // Returns once done() holds or after a few hundred turns (about a tenth of a millisecond),
    // whichever comes first. Counted in turns rather than read from a clock, so that a turn
    // costs no more than the yield itself.
    template <class Done>
    static void watch(Done done)
    {
        constexpr int WATCH_TURNS = 200;
        for (int turn = 0; turn < WATCH_TURNS && !done(); ++turn)
            std::this_thread::yield();
    }

    // work may be null for a thread that woke after its batch was over: it then finds no
    // task left to claim.
    void claim(const std::function<void(int)>* work, int total)
    {
        for (int k = next.fetch_add(1); k < total; k = next.fetch_add(1))
            (*work)(k);
    }

    void serve()
    {
        unsigned long seen = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return newWork(seen); });
            if (stopping)
                return;
            if (asideState == ASIDE_WAITING) {
                runAside(lock);
                continue;
            }
            seen = batch;
            const std::function<void(int)>* work = task;
            const int total = count;
            ++busy;
            lock.unlock();
            claim(work, total);
            lock.lock();
            if (--busy == 0)
                finished.notify_one();
        }
    }
};

WorkerPool::WorkerPool(int workers) : workers_(std::max(workers, 2)), state_(new State)
{
    for (int i = 1; i < workers_; ++i)
        state_->threads.emplace_back([this] { state_->serve(); });
}

WorkerPool::~WorkerPool()
{
    wait_aside();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (std::thread& thread : state_->threads)
        thread.join();
}

void WorkerPool::run(int count, const std::function<void(int)>& task)
{
    if (count <= 0)
        return;
    if (count == 1) {
        task(0);
        return;
    }
    State& s = *state_;
    {
        // A thread that woke late for the last batch may still be inside it, holding that
        // batch's count; it must leave before the counter is reset for this one.
        std::unique_lock<std::mutex> lock(s.mutex);
        s.finished.wait(lock, [&] { return s.busy == 0; });
        s.task = &task;
        s.count = count;
        s.next.store(0);
        ++s.batch;
    }
    s.wake.notify_all();
    s.claim(&task, count);
    State::watch([&] { return s.busy == 0; });
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finished.wait(lock, [&] { return s.busy == 0; });
    s.task = nullptr;
}

void WorkerPool::start_aside(std::function<void()> job)
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.aside = std::move(job);
        s.asideState = State::ASIDE_WAITING;
    }
    s.wake.notify_one();
}

void WorkerPool::wait_aside()
{
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.asideState == State::ASIDE_WAITING)
        s.runAside(lock);
    s.asideDone.wait(lock, [&] { return s.asideState == State::NO_ASIDE; });
}

AsideJob::AsideJob(WorkerPool* pool, std::function<void()> job) : pool_(pool)
{
    if (pool_)
        pool_->start_aside(std::move(job));
    else
        job();
}

AsideJob::~AsideJob()
{
    if (pool_)
        pool_->wait_aside();
}

void run_tasks(WorkerPool* pool, int count, const std::function<void(int)>& task)
{
    if (pool) {
        pool->run(count, task);
        return;
    }
    for (int k = 0; k < count; ++k)
        task(k);
}

int task_count(const WorkerPool* pool) { return pool ? 4 * pool->workers() : 1; }

std::unique_ptr<WorkerPool> make_worker_pool(int threads)
{
    return threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr;
}
