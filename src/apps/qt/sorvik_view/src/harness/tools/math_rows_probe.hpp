#pragma once
// Stored math rows at start-up: stores SORVIK_PROBE_MATH_ROWS math rows
// (default 50) that read no channel, so that only the math decides when they
// compute; then, in the running program, takes the moment the window first
// paints and the moment every row has first had a value from the math
// processor (seen on the processor's own thread), prints both, from the
// probe's start, and the time between them, then quits. Built only into the
// measurement copy of the program (sorvik_view_math_rows_probe).

#include <atomic>
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/harness.hpp"

namespace sorvik::view::bench {

inline int probe_math_rows() {
    return qEnvironmentVariableIsSet("SORVIK_PROBE_MATH_ROWS") ? qEnvironmentVariableIntValue("SORVIK_PROBE_MATH_ROWS")
                                                               : 50;
}

// Before the window is built: the rows an earlier run left.
inline void store_probe_math_rows() {
    QSettings settings;
    settings.remove(QStringLiteral("mathChannels"));
    settings.beginWriteArray(QStringLiteral("mathChannels"), probe_math_rows());
    for (int i = 0; i < probe_math_rows(); ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("id"), id);
        settings.setValue(QStringLiteral("name"), id);
        settings.setValue(QStringLiteral("expression"), QStringLiteral("Math.sqrt(%1) * 2 + %1").arg(i));
        settings.setValue(QStringLiteral("unit"), QStringLiteral("arb.unit"));
    }
    settings.endArray();
    settings.sync();
}

class math_rows_probe : public QObject {
public:
    using clock = std::chrono::steady_clock;

    explicit math_rows_probe(harness& h, QObject* parent = nullptr) : QObject(parent), started(clock::now()) {
        qApp->installEventFilter(this);
        // On the processor's thread: a busy window does not delay what it sees.
        QObject::connect(
            h.math(), &core::math_processor::math_channels_updated, h.math(),
            [this](const QList<core::channel_snapshot>& rows) {
                if (computed_seen.load() || rows.size() < probe_math_rows()) {
                    return;
                }
                for (const auto& row : rows) {
                    if (!row.valid) {
                        return;
                    }
                }
                computed_ms = since_start();
                computed_seen = true;
                QMetaObject::invokeMethod(
                    this, [this] { report(); }, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        QTimer::singleShot(30000, this, [this] { finish(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (painted_ms < 0 && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window()->isVisible()) {
            painted_ms = since_start();
            report();
        }
        return false;
    }

private:
    double since_start() const { return std::chrono::duration<double, std::milli>(clock::now() - started).count(); }

    void report() {
        if (painted_ms >= 0 && computed_seen.load()) {
            finish();
        }
    }

    void finish() {
        if (done) {
            return;
        }
        done = true;
        std::printf("rows %d\nfirst-paint-ms %.1f\n", probe_math_rows(), painted_ms);
        if (computed_seen.load()) {
            std::printf("rows-computed-ms %.1f\nafter-first-paint-ms %.1f\n", computed_ms.load(),
                        computed_ms.load() - painted_ms);
        } else {
            std::printf("rows-computed-ms none\n");
        }
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

    clock::time_point started;
    double painted_ms = -1.0;
    std::atomic<double> computed_ms{-1.0};
    std::atomic<bool> computed_seen{false};
    bool done = false;
};

}  // namespace sorvik::view::bench
