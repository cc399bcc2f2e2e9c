#pragma once
// Work posted behind the waiting events of normal priority and the window's
// repaints: queued signals (fresh values from other threads, answers of the
// math worker) and repaints are taken before it, however much of such work
// waits. Among themselves the calls keep their order.

#include <functional>

#include <QObject>

namespace sorvik::view::ui {

class background_call : public QObject {
public:
    explicit background_call(QObject* parent = nullptr);

    // Runs work on this object's thread once the events of normal or higher
    // priority and the repaints queued before it, and those posted meanwhile,
    // have run. Work still waiting when this object goes is dropped.
    void post(std::function<void()> work);

protected:
    bool event(QEvent* event) override;
};

}  // namespace sorvik::view::ui
