#include "codec/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

// Each run is one batch: the caller publishes the task and its count under the mutex, bumps the
// batch number and wakes the threads; every participant then claims task numbers from one
// atomic counter until they run out. A thread counts itself in (busy) under the mutex before it
// claims anything and out after its last task; the caller returns once no thread is busy, so
// every claimed task has returned. A thread that wakes after its batch is over finds no task
// left and goes back to sleep; the next batch waits for it to leave before resetting the
// counter.
struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;      // threads: a new batch, or stop
    std::condition_variable finished;  // caller: the last busy thread left the batch
    const std::function<void(int)>* task = nullptr;
    int count = 0;
    std::atomic<int> next{0};          // next unclaimed task number
    int busy = 0;                      // threads inside the current batch
    unsigned long batch = 0;           // number of the current batch
    bool stopping = false;
    std::vector<std::thread> threads;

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
            wake.wait(lock, [&] { return stopping || batch != seen; });
            if (stopping)
                return;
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
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finished.wait(lock, [&] { return s.busy == 0; });
    s.task = nullptr;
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

int task_count(const WorkerPool* pool)
{
    return pool ? 4 * pool->workers() : 1;
}

namespace {

std::unique_ptr<WorkerPool>& programPool()
{
    static std::unique_ptr<WorkerPool> pool;
    return pool;
}

bool parse_threads(const char* text, int* threads)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > MAX_CODEC_THREADS)
        return false;
    *threads = static_cast<int>(n);
    return true;
}

}  // namespace

void set_codec_threads(int threads)
{
    programPool().reset();
    if (threads > 1)
        programPool().reset(new WorkerPool(threads));
}

int codec_threads()
{
    return programPool() ? programPool()->workers() : 1;
}

WorkerPool* codec_pool()
{
    return programPool().get();
}

int default_codec_threads()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(std::min(online, 8L));
}

bool choose_codec_threads(const char* option, int* threads, std::string* why)
{
    const char* environment = std::getenv("OCULET_THREADS");
    const char* text = option ? option : environment;
    if (!text) {
        *threads = default_codec_threads();
        return true;
    }
    if (parse_threads(text, threads))
        return true;
    *why = std::string(option ? "--threads" : "OCULET_THREADS") + " wants a whole number from 1 to " +
           std::to_string(MAX_CODEC_THREADS) + ", not \"" + text + "\"";
    return false;
}
