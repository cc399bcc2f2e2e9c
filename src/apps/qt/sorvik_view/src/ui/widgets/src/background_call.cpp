#include "sorvik/view/ui/background_call.hpp"

#include <utility>

#include <QCoreApplication>
#include <QEvent>

namespace sorvik::view::ui {

namespace {

// Below the priority the window's repaints are posted with.
constexpr int behind_repaints = Qt::LowEventPriority - 1;

QEvent::Type call_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class call_event : public QEvent {
public:
    explicit call_event(std::function<void()> w) : QEvent(call_type()), work(std::move(w)) {}
    std::function<void()> work;
    // Posted once more before it runs (see background_call::event).
    bool reposted = false;
};

}  // namespace

background_call::background_call(QObject* parent) : QObject(parent) {}

void background_call::post(std::function<void()> work) {
    QCoreApplication::postEvent(this, new call_event(std::move(work)), behind_repaints);
}

bool background_call::event(QEvent* event) {
    if (event->type() == call_type()) {
        auto* call = static_cast<call_event*>(event);
        // The loop runs the events of one pass in their order, whatever their
        // priority: news that came while this pass ran waits for its end. Posted
        // once more, the call goes to the next pass, behind that news.
        if (!call->reposted) {
            auto* again = new call_event(std::move(call->work));
            again->reposted = true;
            QCoreApplication::postEvent(this, again, behind_repaints);
            return true;
        }
        auto work = std::move(call->work);
        if (work) work();
        return true;
    }
    return QObject::event(event);
}

}  // namespace sorvik::view::ui
