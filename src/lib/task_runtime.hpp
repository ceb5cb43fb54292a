#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tracklume::lib {

// What a task needs from the pool. Long tasks may block for as long as an outside program
// or a file copy takes; quick tasks only touch the database; cancel tasks only wake a
// notifier. Capacity is kept back from long tasks for quick ones, and from both for
// cancels, so a cancel is served however many long jobs are running.
enum class Lane : size_t { Cancel = 0, Quick = 1, Long = 2 };

struct TaskLimits {
    size_t workers = 32;      // threads at most
    size_t long_tasks = 24;   // workers that long tasks may occupy together
    size_t non_cancel = 30;   // workers that long and quick tasks may occupy together
    size_t queued = 1 << 16;  // tasks waiting for a worker at most
    size_t core = 4;          // workers kept when idle
};

// Starts a detached thread running the function; throws when no thread can be started.
using ThreadStarter = std::function<void(std::function<void()>)>;

// Runs command handlers off the main thread on a capped pool: tasks beyond the lanes'
// limits wait in a queue, and a task that can neither be queued nor get a thread fails
// on its own (AppError::Other) instead of ending the process.
class TaskRuntime {
  public:
    explicit TaskRuntime(TaskLimits limits = {}, ThreadStarter starter = {});
    // Runs the queued tasks to their end and waits for the workers to exit.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    static TaskRuntime& global();

    // Queues `task` (which must not throw). Throws AppError::Other when the queue is full
    // or no worker exists to take the task and none could be started.
    void spawn(std::function<void()> task, Lane lane = Lane::Long);

    size_t threads() const;

    // Waits until no task runs and none waits for a worker, at most `limit`; true when
    // that point was reached.
    bool wait_idle_for(std::chrono::milliseconds limit);

  private:
    using Task = std::function<void()>;
    static constexpr size_t kLanes = 3;

    // A lane whose first queued task may start now; kLanes when none.
    size_t next_lane() const;
    // How many queued tasks could start now, within the lanes' limits.
    size_t startable() const;
    bool idle() const;
    void worker();

    TaskLimits limits_;
    ThreadStarter starter_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::array<std::deque<Task>, kLanes> queues_;
    std::array<size_t, kLanes> running_{};
    size_t queued_ = 0;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tracklume::lib
