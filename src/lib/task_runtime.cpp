/*
 * Runs queued tasks on detached threads that are started on demand and leave when idle. spawn()
 * queues a task and adds a thread if the idle ones are too few; each worker then loops, asking
 * next_lane() what may start, running it unlocked and updating the counters. Queues and counters
 * are guarded by mu_. cv_ wakes workers, while done_cv_ serves both the wait for an idle pool and
 * the destructor's wait for the last thread.
 */
#include "lib/task_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "error.hpp"

namespace tracklume::lib {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

void start_detached(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

size_t room(size_t limit, size_t used) {
    // Clamped at zero, as the unsigned difference would otherwise wrap to a huge number.
    return limit > used ? limit - used : 0;
}
}  // namespace

TaskRuntime::TaskRuntime(TaskLimits limits, ThreadStarter starter)
    : limits_(limits), starter_(starter ? std::move(starter) : ThreadStarter(start_detached)) {}

TaskRuntime::~TaskRuntime() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
}

TaskRuntime& TaskRuntime::global() {
    static TaskRuntime* rt = new TaskRuntime();  // never destroyed: workers outlive main
    return *rt;
}

size_t TaskRuntime::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

bool TaskRuntime::idle() const {
    // A worker moves a task from queued_ to running_ under one lock, so no waiter sees it missing
    // from both.
    return queued_ == 0 && running_[0] == 0 && running_[1] == 0 && running_[2] == 0;
}

bool TaskRuntime::wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, limit, [this] { return idle(); });
}

size_t TaskRuntime::next_lane() const {
    const size_t non_cancel =
        running_[static_cast<size_t>(Lane::Quick)] + running_[static_cast<size_t>(Lane::Long)];
    if (!queues_[static_cast<size_t>(Lane::Cancel)].empty()) {
        return static_cast<size_t>(Lane::Cancel);
    }
    // Cancels were handled above this cap. With the defaults, 24 long and 6 quick tasks running
    // reach 30, and only a cancel can still start.
    if (non_cancel >= limits_.non_cancel) {
        return kLanes;
    }
    if (!queues_[static_cast<size_t>(Lane::Quick)].empty()) {
        return static_cast<size_t>(Lane::Quick);
    }
    if (!queues_[static_cast<size_t>(Lane::Long)].empty() &&
        running_[static_cast<size_t>(Lane::Long)] < limits_.long_tasks) {
        return static_cast<size_t>(Lane::Long);
    }
    return kLanes;
}

// Applies next_lane()'s priorities to the whole backlog. With the defaults, 22 long tasks running,
// 5 quick and 10 long queued: 8 shared places are left, quick takes 5, and long gets min(10, 3, 2)
// = 2, so the answer is 7.
size_t TaskRuntime::startable() const {
    const size_t cancels = queues_[static_cast<size_t>(Lane::Cancel)].size();
    size_t left = room(limits_.non_cancel, running_[static_cast<size_t>(Lane::Quick)] +
                                               running_[static_cast<size_t>(Lane::Long)]);
    const size_t quick = std::min(queues_[static_cast<size_t>(Lane::Quick)].size(), left);
    left -= quick;
    const size_t longs =
        std::min({queues_[static_cast<size_t>(Lane::Long)].size(), left,
                  room(limits_.long_tasks, running_[static_cast<size_t>(Lane::Long)])});
    return cancels + quick + longs;
}

void TaskRuntime::spawn(std::function<void()> task, Lane lane) {
    std::lock_guard lock(mu_);
    if (queued_ >= limits_.queued) {
        throw AppError::other("too many calls are waiting for a worker; try again later");
    }
    auto& queue = queues_[static_cast<size_t>(lane)];
    queue.push_back(std::move(task));
    ++queued_;
    // Compares with all startable tasks, not just the new one: an idle worker already notified for
    // an earlier task still counts in idle_ until it wakes.
    if (startable() > idle_ && threads_ < limits_.workers) {
        ++threads_;
        try {
            starter_([this] { worker(); });
        } catch (const std::exception& e) {
            // The task was queued under this lock, so it is still the last of its lane.
            --threads_;
            queue.pop_back();
            --queued_;
            throw AppError::other(std::string("no worker thread could be started: ") + e.what());
        }
    }
    cv_.notify_all();
}

void TaskRuntime::worker() {
    std::unique_lock lock(mu_);
    for (;;) {
        size_t lane = next_lane();
        if (lane == kLanes) {
            if (stopping_) {
                break;  // workers still running take whatever waits behind their lane's limit
            }
            ++idle_;
            bool woke = cv_.wait_for(lock, kIdleExit,
                                     [this] { return stopping_ || next_lane() != kLanes; });
            --idle_;
            // A timeout retires only workers above the core count; the others go back to waiting.
            if (!woke && threads_ > limits_.core) {
                break;
            }
            continue;
        }
        auto task = std::move(queues_[lane].front());
        queues_[lane].pop_front();
        --queued_;
        ++running_[lane];
        lock.unlock();
        task();  // tasks are noexcept by construction (the dispatcher catches everything)
        // Destroys the task's captures outside the lock and before it stops counting as running,
        // so an idle pool holds none of them.
        task = nullptr;
        lock.lock();
        --running_[lane];
        if (idle()) {
            done_cv_.notify_all();
        }
        if (startable() > 1) {
            cv_.notify_all();  // the freed slot lets more start than this worker takes
        }
    }
    --threads_;
    // Notified with mu_ still held, so the destructor cannot see zero threads and return before
    // this worker releases the lock.
    done_cv_.notify_all();
}

}  // namespace tracklume::lib
