#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

#include "view_test_env.hpp"
#include "sorvik/view/ui/sliced_queue.hpp"

namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;

namespace {

// Each piece of work moves a fake clock on by its own cost, so what fits in a
// turn does not depend on how busy the machine is.
class sliced_queue_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        queue.set_clock([this] { return now; });
    }

    ui::sliced_queue::task work(const QString& name, std::chrono::milliseconds cost = 8ms) {
        return [this, name, cost] {
            now += cost;
            log << name;
        };
    }

    bool drain() {
        return sorvik::view::test::wait_until([this] { return queue.empty(); });
    }

    ui::sliced_queue queue{20ms};
    ui::sliced_queue::clock::time_point now{};
    QStringList log;
    QObject source_a;
    QObject source_b;
};

// A burst takes the budget of a turn and no more: input that arrives behind the
// burst, and news queued meanwhile, are answered before the rest of it, and the
// work keeps its order.
TEST_F(sliced_queue_test, a_burst_yields_to_input_between_slices) {
    QObject window;
    for (int i = 0; i < 10; ++i) queue.run_or_queue(&source_a, QString::number(i), work(QString::number(i)));
    // 0, 1 and 2 fit in this turn (8 + 8 + 8 ms reaches the 20 ms budget).
    EXPECT_EQ(log, (QStringList{"0", "1", "2"}));
    EXPECT_EQ(queue.size(), 7);
    EXPECT_TRUE(queue.waiting("5"));
    QMetaObject::invokeMethod(
        &window, [this] { log << "click"; }, Qt::QueuedConnection);

    ASSERT_TRUE(drain());
    EXPECT_EQ(log, (QStringList{"0", "1", "2", "click", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(queue.slices(), 3);
    EXPECT_FALSE(queue.waiting("5"));
}

// Work that finds nothing waiting in a fresh turn runs at once, as a plain call.
TEST_F(sliced_queue_test, single_arrivals_run_at_once_in_each_turn) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(queue.run_or_queue(&source_a, "k", work(QString::number(i), 30ms))) << i;
        EXPECT_EQ(log.size(), i + 1);
        // The next turn starts with a fresh budget.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(queue.slices(), 0);
}

TEST_F(sliced_queue_test, waiting_work_of_a_dropped_source_never_runs) {
    queue.queue(&source_a, "a1", work("a1"));
    queue.queue(&source_b, "b1", work("b1"));
    queue.queue(&source_a, "shared", work("a2"));
    queue.queue(&source_b, "shared", work("b2"));
    EXPECT_TRUE(queue.waiting("a1"));

    queue.drop(&source_a);
    EXPECT_FALSE(queue.waiting("a1"));
    EXPECT_TRUE(queue.waiting("shared"));
    EXPECT_EQ(queue.size(), 2);
    ASSERT_TRUE(drain());
    EXPECT_EQ(log, (QStringList{"b1", "b2"}));
}

// Work queued by running work, or arriving while a nested event loop runs inside
// a piece of work, goes behind what already waits.
TEST_F(sliced_queue_test, work_added_while_running_keeps_the_order) {
    queue.queue(&source_a, "1", [this] {
        log << "1";
        queue.run_or_queue(&source_a, "4", work("4", 0ms));
        QCoreApplication::processEvents();  // a modal box would do this
        log << "1 done";
    });
    queue.queue(&source_a, "2", work("2", 0ms));
    queue.queue(&source_a, "3", work("3", 0ms));
    ASSERT_TRUE(drain());
    EXPECT_EQ(log, (QStringList{"1", "1 done", "2", "3", "4"}));
}

// News about a key whose work waits goes behind it; news about any other key runs now.
TEST_F(sliced_queue_test, news_waits_only_behind_work_for_its_own_key) {
    queue.queue(&source_a, "card", work("card"));
    queue.run_unless_waiting(&source_a, "other", work("other news", 0ms));
    queue.run_unless_waiting(&source_a, "card", work("card news", 0ms));
    EXPECT_EQ(log, QStringList{"other news"});
    ASSERT_TRUE(drain());
    EXPECT_EQ(log, (QStringList{"other news", "card", "card news"}));
}

TEST_F(sliced_queue_test, run_all_runs_everything_in_order) {
    for (int i = 0; i < 6; ++i) queue.queue(&source_a, "k", work(QString::number(i)));
    queue.run_all();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.waiting("k"));
    EXPECT_EQ(log, (QStringList{"0", "1", "2", "3", "4", "5"}));
}

}  // namespace
