/*
 * Runs queued tasks one after another on a run loop. Adding a task asks the loop for a turn unless
 * one is already pending, and that turn drains the deque until it is empty. One mutex guards the
 * deque and the scheduled flag.
 */
#include "foundation/PDWorkQueue.h"

PDWorkQueue& PDWorkQueue::defaultQueue()
{
    // Never destroyed: detached threads may still queue work while the process exits.
    static PDWorkQueue* queue = new PDWorkQueue;
    return *queue;
}

PDWorkQueue::PDWorkQueue(PDRunLoop& loop, double interval)
    : loop_(loop), interval_(interval), state_(std::make_shared<State>())
{
}

PDWorkQueue::~PDWorkQueue() = default;

void PDWorkQueue::schedule()
{
    // The turn holds only a weak reference, so a queue may go away with a turn pending.
    std::weak_ptr<State> weak = state_;
    loop_.perform([this, weak] {
        auto state = weak.lock();
        if (!state)
            return;
        {
            std::lock_guard lock(state->mutex);
            // Cleared before the work starts, so a task queued from here on can request a turn of
            // its own; if this pass takes that task first, the later turn finds nothing and
            // returns.
            state->scheduled = false;
        }
        performWork();
    });
}

void PDWorkQueue::performSelector(std::function<void()> task)
{
    if (!task)
        return;
    bool needTurn = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        if (!state_->scheduled)
            needTurn = state_->scheduled = true;
    }
    if (needTurn)
        schedule();
}

void PDWorkQueue::performWork()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->tasks.empty())
                return;
            task = std::move(state_->tasks.front());
            state_->tasks.pop_front();
        }
        // The lock is released by now, so a task may itself call performSelector without
        // deadlocking. It has also left the deque, so a task that throws is not run again.
        try {
            task();
        } catch (...) {
            bool needTurn = false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->tasks.empty() && !state_->scheduled)
                    needTurn = state_->scheduled = true;
            }
            if (needTurn)
                schedule();
            throw;
        }
    }
}

size_t PDWorkQueue::pendingCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}
