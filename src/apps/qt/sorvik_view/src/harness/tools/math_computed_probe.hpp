#pragma once
// Start-up measurement (SORVIK_PROBE_UNTIL_COMPUTED set): prints
// "math-values" once the window has from the math processor a value for every
// stored math row; "math-shown" once, besides, every row in view shows its
// value (the rows made so far show theirs or lie outside the visible part of
// the tab, and those not made yet lie below it); and "math-computed" once
// every stored row shows one on the Sources tab: its row is made, its Current
// label holds a number, and the label has been painted with it unless it
// lies outside the visible part of the tab (scrolled off). Then it quits;
// "math-not-computed" after 10 s without.
// Built only into the measurement copy of the program, beside the
// first-paint probe.

#include <algorithm>
#include <cstdio>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QSet>
#include <QTimer>

#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/harness.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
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
                [this] { look(true); });
        QTimer::singleShot(10000, this, [this] { end("math-not-computed\n"); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (ended_) return false;
        if (event->type() == QEvent::Paint) {
            // Painted now with the text it holds now.
            if (auto* label = qobject_cast<QLabel*>(watched)) painted_[label] = label->text();
        }
        // Before each event: what the events before it left.
        look(false);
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
        // Out of view; a row made but not shown yet is not.
        return row.current_label->isVisible() && row.current_label->visibleRegion().isEmpty();
    }

    // The next row would be made below the made row: out of view when the
    // part of the card in view ends above that row's foot.
    bool below_view(const ui::math_card::math_row& row) const {
        const QRect seen = card_->visibleRegion().boundingRect();
        if (seen.isEmpty()) return true;
        if (!row.delete_button->isVisible()) return false;
        const int foot = std::max(row.editor->geometry().bottom(), row.delete_button->geometry().bottom());
        return seen.bottom() <= foot;
    }

    bool in_view_shown(const QList<ui::math_card::math_row>& rows) {
        const qsizetype made = rows.size() - card_->rows_to_make();
        while (shown_next_ < made && row_shown(rows.at(shown_next_))) ++shown_next_;
        if (shown_next_ < made) return false;
        for (qsizetype r = 0; r < made; ++r) {
            if (!row_shown(rows.at(r))) {
                shown_next_ = r;
                return false;
            }
        }
        return made == rows.size() || (made > 0 && below_view(rows.at(made - 1)));
    }

    // Each look goes on from the row where the last one stopped, so that a
    // look between two events costs about one row; once past the last row,
    // it looks at them all again before it says so.
    // The rows in view are looked at only once the window has nothing left to
    // do (settled): that look goes over every made row and the view.
    void look(bool settled) {
        if (ended_ || card_.isNull()) return;
        const QList<ui::math_card::math_row>& rows = card_->rows_as_made();
        if (rows.isEmpty()) return;
        if (settled && values_told_ && !shown_told_ && in_view_shown(rows)) {
            shown_told_ = true;
            say("math-shown\n");
        }
        while (next_ < rows.size() && row_shown(rows.at(next_))) ++next_;
        if (next_ < rows.size()) return;
        for (qsizetype r = 0; r < rows.size(); ++r) {
            if (!row_shown(rows.at(r))) {
                next_ = r;
                return;
            }
        }
        // Every row shown: those in view too.
        if (values_told_ && !shown_told_) {
            shown_told_ = true;
            say("math-shown\n");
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
    qsizetype shown_next_ = 0;
    bool values_told_ = false;
    bool shown_told_ = false;
    bool ended_ = false;
};

}  // namespace sorvik::view::bench
