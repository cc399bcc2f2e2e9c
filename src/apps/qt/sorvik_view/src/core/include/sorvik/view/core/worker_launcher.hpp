#pragma once
// Starts worker processes on a thread of its own. The start of a process
// returns only once the process runs its program, and a process held on its
// way there (stopped, or its program on a disk that does not answer) keeps
// the thread that starts it waiting for as long as it is held: no thread with
// other work (the window's, the math thread) may wait for that. The launcher
// gives the process back, moved to the thread that asked for it, when its
// start has returned; one that the caller gives up on meanwhile is killed on
// its way, which ends the wait, and whatever its start gives back later is
// killed and deleted without the caller.
//
// On Linux a child ends with the thread that started it (see
// process_parent.hpp): the launcher's thread lasts as long as the launcher.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QThread;

namespace sorvik::view::core {

class worker_launcher : public QObject {
    Q_OBJECT
public:
    // done gets the process once its start has returned, on the thread of
    // the launcher: running, or not (it could not start: its error says why),
    // and what was sent that the launcher's thread had not written yet. The
    // caller owns the process from then on.
    using delivery = std::function<void(QProcess*, QByteArray)>;

    explicit worker_launcher(QObject* parent = nullptr);
    // Gives up a start in progress; waits for the launcher's thread within
    // what is left of the stop, and leaves it behind when it is still held.
    ~worker_launcher() override;

    // Starts program with arguments and standard error to nowhere; one start
    // at a time (false while one is in progress).
    bool launch(const QString& program, const QStringList& arguments, delivery done);
    // Input for the process being started; false when none is.
    bool send(const QByteArray& data);
    // Gives up the start in progress: done is never called for it, and a
    // process held on its way is killed.
    void abandon();
    bool launching() const { return current != nullptr; }

    // Runs in each child before it runs its program (tests hold a child on
    // its way with it); empty: nothing.
    static void set_child_hook(std::function<void()> hook);

private:
    struct ticket;
    void take(const std::shared_ptr<ticket>& t);

    QThread* thread = nullptr;
    QObject* home = nullptr;  // lives on the thread: what launches are posted to
    std::atomic<std::int64_t> thread_id{0};
    std::shared_ptr<ticket> current;
};

}  // namespace sorvik::view::core
