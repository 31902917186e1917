#pragma once
// The frame pipeline's worker threads: a fixed set, started once and kept for the life of the
// program, over which a stage splits its blocks while the calling thread waits (and works).
//
// A stage hands the pool a count of independent tasks; each task writes only its own part of
// the output, so no task needs a lock, and the pieces are joined in a fixed order afterwards.
// The split may depend on the number of workers, the result never does.

#include <functional>
#include <memory>
#include <string>

class WorkerPool {
public:
    // workers >= 2: starts workers - 1 threads; the thread that calls run is the last worker.
    explicit WorkerPool(int workers);
    ~WorkerPool();  // wakes the threads, lets them finish and joins them
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int workers() const { return workers_; }

    // Calls task(k) once for every k in 0..count-1, spread over the threads and the caller, and
    // returns when every call has returned. Tasks are taken in ascending order as threads come
    // free. One run at a time: run is called from one thread and a task never calls run.
    void run(int count, const std::function<void(int)>& task);

private:
    struct State;
    int workers_;
    std::unique_ptr<State> state_;
};

// task(k) for k in 0..count-1: over the pool, or in ascending order on this thread when pool is
// null.
void run_tasks(WorkerPool* pool, int count, const std::function<void(int)>& task);

// How many tasks a stage cuts its work into: a few per worker, so that a slow piece (a busy
// part of the picture) does not hold the others up; 1 without a pool.
int task_count(const WorkerPool* pool);

// The program's pool. set_codec_threads(n) replaces it with one of n workers (1: no pool, every
// stage runs on the calling thread). Call it from the thread that runs the pipeline, between
// frames. Until the first call, codec_pool() is null.
void set_codec_threads(int threads);
int codec_threads();
WorkerPool* codec_pool();

// Highest accepted thread count.
constexpr int MAX_CODEC_THREADS = 64;

// The default thread count: the online cores, at most 8.
int default_codec_threads();

// The thread count from an option's value (null when the option was not given), else from the
// environment variable OCULET_THREADS, else the default. A value must be a whole number from 1
// to MAX_CODEC_THREADS; otherwise returns false with why saying which value is wrong and where
// it came from.
bool choose_codec_threads(const char* option, int* threads, std::string* why);
