#pragma once
// Start-up measurement (SORVIK_PROBE_UNTIL_COMPUTED set): prints
// "math-computed" on standard output once every stored math row has computed
// a value, then quits; "math-not-computed" after 10 s without. Built only into
// the measurement copy of the program, beside the first-paint probe.

#include <cstdio>

#include <QCoreApplication>
#include <QSet>
#include <QTimer>

#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/harness.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/panels.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"

namespace sorvik::view::bench {

class math_computed_probe : public QObject {
public:
    math_computed_probe(const harness& run, QObject* parent) : QObject(parent) {
        for (const core::math_channel_def& def : run.main_window()->sources()->math_channel_card()->defs()) {
            waiting_.insert(def.id);
        }
        connect(run.math(), &core::math_processor::math_channels_updated, this,
                [this](const QList<core::channel_snapshot>& snap) {
                    for (const core::channel_snapshot& s : snap) {
                        if (s.valid) waiting_.remove(s.channel_id);
                    }
                    if (waiting_.isEmpty()) end("math-computed\n");
                });
        QTimer::singleShot(10000, this, [this] { end("math-not-computed\n"); });
    }

private:
    void end(const char* line) {
        if (ended_) return;
        ended_ = true;
        std::fputs(line, stdout);
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

    QSet<QString> waiting_;
    bool ended_ = false;
};

}  // namespace sorvik::view::bench
