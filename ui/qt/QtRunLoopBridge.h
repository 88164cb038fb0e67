// Runs the main PDRunLoop inside Qt's event loop: a wake from any thread queues one turn
// on the GUI thread, and a single-shot timer covers the next due run-loop timer.
#pragma once

#include "foundation/PDRunLoop.h"

#include <QObject>
#include <QTimer>

#include <atomic>

class QtRunLoopBridge : public QObject, public PDRunLoop::Driver {
    Q_OBJECT
public:
    explicit QtRunLoopBridge(PDRunLoop& loop, QObject* parent = nullptr);
    ~QtRunLoopBridge() override;

    void wake() override;

private:
    void turn();

    PDRunLoop& loop_;
    QTimer timer_;
    std::atomic<bool> turnQueued_{false};
};
