#pragma once
// The frame pipeline's worker threads: a fixed set, started once and kept for the life of the
// program, over which a stage splits its blocks while the calling thread waits (and works).
//
// A stage hands the pool a count of independent tasks; each task writes only its own part of
// the output, so no task needs a lock, and the pieces are joined in a fixed order afterwards.
// The split may depend on the number of workers, the result never does.

#include <functional>
#include <memory>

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
    // A task must not throw: on a worker thread an exception would end the program, and on the
    // calling thread it would leave the batch unfinished. Whatever may fail (an allocation) is
    // done before the run, and a task only writes its own part of what was prepared.
    void run(int count, const std::function<void(int)>& task);

    // Hands job to one of the threads and returns at once: the job runs beside the batches
    // that follow (that thread joins them when it is done), for a step that must wait for no
    // one and that no one waits for until wait_aside, which returns once the job has returned.
    // A job no thread has taken yet by then runs inside wait_aside itself. One job at a time,
    // started and waited for by the thread that calls run; the destructor waits for it too.
    // The job must not throw, as a task.
    void start_aside(std::function<void()> job);
    void wait_aside();

private:
    struct State;
    int workers_;
    std::unique_ptr<State> state_;
};

// task(k) for k in 0..count-1: over the pool, or in ascending order on this thread when pool is
// null.
void run_tasks(WorkerPool* pool, int count, const std::function<void(int)>& task);

// Runs job beside what this thread does until the guard is destroyed: over the pool's
// start_aside, or at once on this thread without a pool.
class AsideJob {
public:
    AsideJob(WorkerPool* pool, std::function<void()> job);
    ~AsideJob();  // waits for the job
    AsideJob(const AsideJob&) = delete;
    AsideJob& operator=(const AsideJob&) = delete;

private:
    WorkerPool* pool_;
};

// How many tasks a stage cuts its work into: a few per worker, so that a slow piece (a busy
// part of the picture) does not hold the others up; 1 without a pool.
int task_count(const WorkerPool* pool);

// A pool of threads workers, or null for 1 (every stage then runs on the calling thread), as
// the codec's functions take it. Whoever runs frames owns the pool: the program and the tool
// make one at launch from their thread setting (tools/codec_threads.h).
std::unique_ptr<WorkerPool> make_worker_pool(int threads);
