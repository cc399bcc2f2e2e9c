#pragma once
// A painted on/off switch; users connect to the inherited toggled signal.

#include <QAbstractButton>

namespace sorvik::view::core {
class theme;
}

namespace sorvik::view::ui {

class toggle_switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit toggle_switch(const core::theme* theme, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const core::theme* theme;
};

}  // namespace sorvik::view::ui
