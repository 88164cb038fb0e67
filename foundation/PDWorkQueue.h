// The main-thread work queue: tasks queued from any thread run on a run loop, strictly in
// the order they were queued.
#pragma once

#include "foundation/PDRunLoop.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class PDWorkQueue {
public:
    // The shared queue on the main run loop.
    static PDWorkQueue& defaultQueue();

    // The queue asks the loop for a turn when work arrives; interval is the longest a
    // task should wait, kept for callers that show it.
    explicit PDWorkQueue(PDRunLoop& loop = PDRunLoop::mainRunLoop(), double interval = 0.1);
    ~PDWorkQueue();
    PDWorkQueue(const PDWorkQueue&) = delete;
    PDWorkQueue& operator=(const PDWorkQueue&) = delete;

    // Any thread; returns at once.
    void performSelector(std::function<void()> task);
    // Runs the queued tasks in order, including those queued meanwhile. A task that
    // throws ends the pass; the tasks after it run in the next turn.
    void performWork();
    size_t pendingCount() const;
    double interval() const { return interval_; }

private:
    struct State {
        mutable std::mutex mutex;
        std::deque<std::function<void()>> tasks;
        bool scheduled = false;
    };

    void schedule();

    PDRunLoop& loop_;
    double interval_;
    std::shared_ptr<State> state_;
};
