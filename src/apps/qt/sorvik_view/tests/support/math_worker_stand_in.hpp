#pragma once
// The math tests' hold on the math worker's program: a shell script in its
// place for a while, children held on their way to it, and whether a process
// still lives. Header-only (QtCore, GoogleTest and the application's core), so
// the processor's suite, which has no widgets, uses it as the cards' suites do.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "sorvik/view/core/math_worker.hpp"
#include "sorvik/view/core/worker_launcher.hpp"

namespace sorvik::view::test {

inline bool process_exists(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// A child of this program that has not begun to run its own program yet.
inline bool on_its_way(qint64 pid) {
    const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return process_exists(pid) && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == own;
}

// Puts a shell script in the place of the math worker for as long as it
// lives, and the real worker back after. The script runs with $worker naming
// the real worker and $starts a file that gets a line at each start of it.
class stand_in_worker {
public:
    explicit stand_in_worker(const QString& script)
        : real_program(core::math_worker::program()), count(dir.filePath(QStringLiteral("starts"))) {
        const QString path = dir.filePath(QStringLiteral("worker.sh"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << "no stand-in worker";
        file.write(QStringLiteral("#!/bin/sh\nworker='%1'\nstarts='%2'\necho >> \"$starts\"\n%3")
                       .arg(real_program, count, script)
                       .toUtf8());
        file.close();
        EXPECT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        core::math_worker::set_program(path);
    }
    ~stand_in_worker() { core::math_worker::set_program(real_program); }
    stand_in_worker(const stand_in_worker&) = delete;
    stand_in_worker& operator=(const stand_in_worker&) = delete;

    // How many times the script was started so far.
    int starts() const {
        QFile file(count);
        return file.open(QIODevice::ReadOnly) ? static_cast<int>(file.readAll().count('\n')) : 0;
    }

private:
    QTemporaryDir dir;
    QString real_program;
    QString count;
};

// Holds every worker started while it lives (or until release()) on its way
// to its program: each child writes its pid to a file, then sleeps before it
// runs the program, as one whose program lies on a disk that does not answer.
class held_worker_starts {
public:
    held_worker_starts() : path(dir.filePath(QStringLiteral("held")).toLocal8Bit()) {
        core::worker_launcher::set_child_hook([path = path] {
            // Only what a child may do before it runs its program.
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            char text[24];
            int n = 0;
            for (long pid = ::getpid(); pid > 0; pid /= 10) {
                text[sizeof text - 1 - n++] = static_cast<char>('0' + pid % 10);
            }
            text[sizeof text - 1 - n++] = ' ';
            (void)!::write(fd, text + sizeof text - n, static_cast<std::size_t>(n));
            ::close(fd);
            ::sleep(30);
        });
    }
    ~held_worker_starts() { release(); }
    held_worker_starts(const held_worker_starts&) = delete;
    held_worker_starts& operator=(const held_worker_starts&) = delete;

    // Later starts run their program as ever.
    void release() { core::worker_launcher::set_child_hook({}); }

    // The children held so far, in the order they were started.
    QList<qint64> pids() const {
        QFile file(QString::fromLocal8Bit(path));
        QList<qint64> list;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& pid : file.readAll().split(' ')) {
                if (pid.toLongLong() > 0) {
                    list << pid.toLongLong();
                }
            }
        }
        return list;
    }

private:
    QTemporaryDir dir;
    QByteArray path;
};

}  // namespace sorvik::view::test
