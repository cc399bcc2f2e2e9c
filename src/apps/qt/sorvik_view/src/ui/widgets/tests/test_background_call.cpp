#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <QWidget>

#include "view_test_env.hpp"
#include "sorvik/view/ui/background_call.hpp"

namespace ui = sorvik::view::ui;

namespace {

// Runs its work when it gets an event posted at the repaints' priority.
class low_priority_poster : public QObject {
public:
    void post(std::function<void()> w) {
        work = std::move(w);
        QCoreApplication::postEvent(this, new QEvent(QEvent::User), Qt::LowEventPriority);
    }
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        if (work) work();
        return true;
    }
    std::function<void()> work;
};

class painted_widget : public QWidget {
public:
    explicit painted_widget(QStringList* log) : log(log) {}
    QStringList* log;
    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override {
        painted = true;
        *log << QStringLiteral("paint");
    }
};

}  // namespace

// The event loop runs the events of one pass in their order: news posted
// while a pass runs waits for its end. A background call posted before that
// news still runs after it.
TEST(background_call_test, a_call_runs_behind_the_news_that_came_while_the_calls_before_it_ran) {
    sorvik::view::test::app();
    QObject context;
    ui::background_call later;
    QStringList log;
    later.post([&] { log << QStringLiteral("background"); });
    QMetaObject::invokeMethod(
        &context,
        [&] {
            log << QStringLiteral("news");
            QMetaObject::invokeMethod(
                &context, [&] { log << QStringLiteral("news that came meanwhile"); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return log.contains(QStringLiteral("background")); }));
    EXPECT_EQ(log, (QStringList{"news", "news that came meanwhile", "background"}));
}

// Repaints asked for before the call runs go first, also those asked for
// after it was posted.
TEST(background_call_test, a_call_runs_behind_the_repaints_asked_for_before_it_runs) {
    sorvik::view::test::app();
    QStringList log;
    painted_widget widget(&log);
    widget.resize(60, 40);
    widget.show();
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return widget.painted; }));
    log.clear();

    ui::background_call later;
    low_priority_poster poster;
    later.post([&] { log << QStringLiteral("background"); });
    poster.post([&] { widget.update(); });
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return log.contains(QStringLiteral("background")); }));
    EXPECT_EQ(log, (QStringList{"paint", "background"}));
}

// Work still waiting when its poster goes never runs.
TEST(background_call_test, work_left_when_the_poster_goes_never_runs) {
    sorvik::view::test::app();
    bool ran = false;
    auto* later = new ui::background_call;
    later->post([&] { ran = true; });
    delete later;
    ui::background_call after;
    bool after_ran = false;
    after.post([&] { after_ran = true; });
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return after_ran; }));
    EXPECT_FALSE(ran);
}
