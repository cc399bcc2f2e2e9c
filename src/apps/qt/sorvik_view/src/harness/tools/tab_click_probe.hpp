#pragma once
// Tab click latency: every few seconds a mouse click is posted on a tab of the
// window's tab bar, as a person's click comes in, and the time until the page
// of that tab has painted is recorded; the next click goes back to the tab
// shown before. Built only into the measurement copy of the program
// (gui_lateness_probe's report gives the figures).
//
//   SORVIK_PROBE_CLICK_TAB  the tab clicked away to (default 1, Logging); 0 or less: no clicks
//   SORVIK_PROBE_CLICK_EVERY_MS  time between clicks (default 5000)
//   SORVIK_PROBE_PAINTS 1: also counts the paint events of the measurement by the
//                          class of the widget and the object name of its nearest named
//                          ancestor, and reports the most painted

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

namespace sorvik::view::bench {

class tab_click_probe : public QObject {
public:
    explicit tab_click_probe(QTabWidget* tabs, QObject* parent = nullptr) : QObject(parent), tabs_(tabs) {
        bool ok = false;
        const int tab = qEnvironmentVariableIntValue("SORVIK_PROBE_CLICK_TAB", &ok);
        away_ = ok ? tab : 1;
        const int every = qEnvironmentVariableIntValue("SORVIK_PROBE_CLICK_EVERY_MS", &ok);
        every_ms_ = ok && every > 0 ? every : 5000;
    }

    // Starts clicking; home is the tab shown now.
    void start() {
        if (tabs_ == nullptr || away_ <= 0 || away_ >= tabs_->count()) return;
        home_ = tabs_->currentIndex();
        if (qEnvironmentVariableIntValue("SORVIK_PROBE_PAINTS") == 1) {
            count_paints_ = true;
            qApp->installEventFilter(this);
        }
        auto* timer = new QTimer(this);
        timer->setInterval(every_ms_);
        connect(timer, &QTimer::timeout, this, [this] { click(); });
        timer->start();
    }

    std::string report() const {
        if (latencies_ms_.empty() && pending_ < 0) return "tab clicks: none";
        std::vector<double> sorted = latencies_ms_;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) {
            return sorted.empty() ? 0.0
                                  : sorted[std::min(sorted.size() - 1,
                                                    static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
        };
        char text[200];
        std::snprintf(text, sizeof text,
                      "tab clicks: %zu painted, min %.1f ms p50 %.1f ms max %.1f ms; one still unpainted after %.0f ms",
                      sorted.size(), sorted.empty() ? 0.0 : sorted.front(), at(0.5),
                      sorted.empty() ? 0.0 : sorted.back(),
                      pending_ >= 0 ? static_cast<double>(clock_.elapsed()) : 0.0);
        std::string out = text;
        if (pending_ < 0) out = out.substr(0, out.find(';'));
        if (count_paints_) {
            std::vector<std::pair<long, std::string>> most;
            for (const auto& [where, n] : paints_) most.emplace_back(n, where);
            std::sort(most.rbegin(), most.rend());
            out += "\npaints:";
            for (std::size_t i = 0; i < most.size() && i < 8; ++i) {
                out += " " + most[i].second + " " + std::to_string(most[i].first) + ";";
            }
        }
        return out;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The page or any widget on it: a page may leave all its painting to its children.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (count_paints_ && event->type() == QEvent::Paint && widget != nullptr) {
            const QObject* named = widget;
            while (named != nullptr && named->objectName().isEmpty()) named = named->parent();
            ++paints_[std::string(widget->metaObject()->className()) + "@" +
                      (named != nullptr ? named->objectName().toStdString() : std::string("-"))];
        }
        if (event->type() == QEvent::Paint && pending_ >= 0 && widget != nullptr && page_ != nullptr &&
            (widget == page_ || page_->isAncestorOf(widget))) {
            latencies_ms_.push_back(static_cast<double>(clock_.nsecsElapsed()) / 1e6);
            pending_ = -1;
            if (!count_paints_) qApp->removeEventFilter(this);
            page_ = nullptr;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void click() {
        // A click whose page has not painted yet is still being waited for.
        if (pending_ >= 0 || tabs_ == nullptr) return;
        const int to = tabs_->currentIndex() == away_ ? home_ : away_;
        QTabBar* bar = tabs_->tabBar();
        page_ = tabs_->widget(to);
        if (page_ == nullptr) return;
        qApp->installEventFilter(this);
        pending_ = to;
        clock_.start();
        const QPointF at = bar->tabRect(to).center();
        const QPointF global = bar->mapToGlobal(at);
        QApplication::postEvent(
            bar, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QApplication::postEvent(
            bar, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    }

    QPointer<QTabWidget> tabs_;
    QPointer<QWidget> page_;
    int away_ = 1;
    int home_ = 0;
    int every_ms_ = 5000;
    int pending_ = -1;
    bool count_paints_ = false;
    std::map<std::string, long> paints_;
    QElapsedTimer clock_;
    std::vector<double> latencies_ms_;
};

}  // namespace sorvik::view::bench
