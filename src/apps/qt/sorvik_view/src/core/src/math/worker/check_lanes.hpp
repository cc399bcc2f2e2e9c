#pragma once
// The engines the math worker checks texts in. Each check starts from an
// engine as it was built, so that a check's verdict never depends on what was
// checked before (the memory an earlier text left for the collector to find,
// for one): an engine whose check ran long, or was cut, is freed with what
// the allocator can give back; one whose check was quick, which made little
// and can have changed nothing the next text reaches (the built-ins are
// frozen, and each text runs in a function of its own), is collected and
// takes the next check. Building an engine takes far longer than checking
// most texts: a few lanes, each a thread with an engine of its own, build
// theirs ahead, while the others check, and a check takes whichever is ready
// first. One check runs at a time: the worker answers one before it reads the
// next, and begins the next once the engine of one that was not quick is
// freed.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QString>

namespace sorvik::view::core {

class check_lanes {
public:
    // Lanes that build engines ahead: on a machine with cores to spare,
    // enough for checks that come one right after another to find one ready
    // (beyond six, more lanes only wait on each other in the system).
    static int lane_count();

    check_lanes();
    // Waits for the lanes to finish what they build.
    ~check_lanes();
    check_lanes(const check_lanes&) = delete;
    check_lanes& operator=(const check_lanes&) = delete;

    // Checks script in a ready engine (waiting for one) under these limits,
    // and puts the reply, its text "K <seq> <kind> <message>", before it
    // returns (or ends the worker, when the check left it over its memory).
    void check(const QByteArray& seq, const QString& script, int limit_ms, int idle_limit_ms);

private:
    struct lane;
    struct job {
        QByteArray seq;
        QString script;
        int limit_ms = 10;
        int idle_limit_ms = 30000;
    };
    void run(lane& l);

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::deque<lane*> ready;
    // Lanes freeing the engine of a check that was not quick, and what the
    // allocator holds free after it: the next check waits for them, so that
    // what it is charged for is its own. (A lane that builds its next engine
    // meanwhile holds no more than a ready one.)
    int freeing = 0;
    std::vector<std::unique_ptr<lane>> lanes;
};

}  // namespace sorvik::view::core
