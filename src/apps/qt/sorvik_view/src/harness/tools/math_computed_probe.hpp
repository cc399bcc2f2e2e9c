#pragma once
// Start-up measurement (SORVIK_PROBE_UNTIL_COMPUTED set): prints
// "math-values" once the math processor has given every stored math row a
// value, and "math-computed" once every stored row shows one on the Sources
// tab: its row is made, its Current label holds a number, and the label has
// been painted with it unless it lies outside the visible part of the tab
// (scrolled off). Then it quits; "math-not-computed" after 10 s without.
// Built only into the measurement copy of the program, beside the
// first-paint probe.

#include <cstdio>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QPointer>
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
        card_ = run.main_window()->sources()->math_channel_card();
        for (const core::math_channel_def& def : card_->defs()) {
            waiting_.insert(def.id);
        }
        connect(run.math(), &core::math_processor::math_channels_updated, this,
                [this](const QList<core::channel_snapshot>& snap) {
                    for (const core::channel_snapshot& s : snap) {
                        if (s.valid) waiting_.remove(s.channel_id);
                    }
                    if (waiting_.isEmpty() && !values_told_) {
                        values_told_ = true;
                        say("math-values\n");
                    }
                });
        qApp->installEventFilter(this);
        // What was drawn last, once the window has nothing left to do.
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
                [this] { look(); });
        QTimer::singleShot(10000, this, [this] { end("math-not-computed\n"); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (ended_) return false;
        if (event->type() == QEvent::Paint) {
            // Painted now with the text it holds now.
            if (auto* label = qobject_cast<QLabel*>(watched)) painted_[label] = label->text();
        }
        // Before each event: what the events before it left.
        look();
        return false;
    }

private:
    static bool shows_number(const QString& text) {
        static const QLocale c = QLocale::c();
        bool ok = false;
        (void)c.toDouble(text, &ok);
        return ok;
    }

    bool row_shown(const ui::math_card::math_row& row) const {
        // Looked at between any two events, also while a row is being made.
        if (row.current_label == nullptr || row.delete_button == nullptr) return false;
        const QString text = row.current_label->text();
        if (!shows_number(text)) return false;
        const auto it = painted_.constFind(row.current_label);
        if (it != painted_.constEnd() && *it == text) return true;
        return row.current_label->visibleRegion().isEmpty();
    }

    // Each look goes on from the row where the last one stopped, so that a
    // look between two events costs about one row; once past the last row,
    // it looks at them all again before it says so.
    void look() {
        if (ended_ || card_.isNull()) return;
        const QList<ui::math_card::math_row>& rows = card_->rows_as_made();
        if (rows.isEmpty()) return;
        while (next_ < rows.size() && row_shown(rows.at(next_))) ++next_;
        if (next_ < rows.size()) return;
        for (qsizetype r = 0; r < rows.size(); ++r) {
            if (!row_shown(rows.at(r))) {
                next_ = r;
                return;
            }
        }
        end("math-computed\n");
    }

    static void say(const char* line) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }

    void end(const char* line) {
        if (ended_) return;
        ended_ = true;
        say(line);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

    QPointer<ui::math_card> card_;
    QSet<QString> waiting_;
    QHash<const QLabel*, QString> painted_;
    qsizetype next_ = 0;
    bool values_told_ = false;
    bool ended_ = false;
};

}  // namespace sorvik::view::bench
