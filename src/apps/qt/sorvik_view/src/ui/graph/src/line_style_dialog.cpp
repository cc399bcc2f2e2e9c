#include "sorvik/view/ui/line_style_dialog.hpp"

#include "sorvik/view/ui/accessible_names.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/name_room.hpp"
#include "sorvik/view/ui/value_text.hpp"
#include "sorvik/view/ui/window_title_fit.hpp"

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace sorvik::view::ui {

namespace {

// The width field. A click on OK takes the focus first: the field then puts
// its value back, and says why, before OK is told; it remembers where the
// focus went as it refused a text, so that OK can refuse too.
class width_spin_box : public decimal_spin_box {
public:
    using decimal_spin_box::decimal_spin_box;

    // Takes what was typed, as Enter does: false when it was refused (and said).
    bool finish_typing() { return take_typed_text(); }

    // Whether the last text refused was refused as the focus went to `target`;
    // asked once.
    bool refused_leaving_to(const QWidget* target) {
        const bool hit = target != nullptr && refused_to == target;
        refused_to = nullptr;
        return hit;
    }

protected:
    void focusInEvent(QFocusEvent* event) override {
        refused_to = nullptr;
        decimal_spin_box::focusInEvent(event);
    }

    void focusOutEvent(QFocusEvent* event) override {
        const bool refused = typed_pending() && pending_refusal().has_value();
        decimal_spin_box::focusOutEvent(event);
        refused_to = refused ? QApplication::focusWidget() : nullptr;
    }

private:
    QPointer<QWidget> refused_to;
};

}  // namespace

const std::array<line_style_choice, 5>& line_style_choices() {
    static const std::array<line_style_choice, 5> choices = {{
        {Qt::SolidLine, QT_TRANSLATE_NOOP("sorvik::view::ui::line_style_dialog", "Solid")},
        {Qt::DashLine, QT_TRANSLATE_NOOP("sorvik::view::ui::line_style_dialog", "Dash")},
        {Qt::DotLine, QT_TRANSLATE_NOOP("sorvik::view::ui::line_style_dialog", "Dot")},
        {Qt::DashDotLine, QT_TRANSLATE_NOOP("sorvik::view::ui::line_style_dialog", "Dash-Dot")},
        {Qt::DashDotDotLine, QT_TRANSLATE_NOOP("sorvik::view::ui::line_style_dialog", "Dash-Dot-Dot")},
    }};
    return choices;
}

line_style_dialog::line_style_dialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Edit graph line style"));
    // The channel whose curve is edited, set by set_channel.
    channel_label = new QLabel(this);
    channel_label->setVisible(false);
    channel_label->setTextFormat(Qt::PlainText);
    channel_label->setWordWrap(true);
    choose_color = [](const QColor& initial, QWidget* p) { return QColorDialog::getColor(initial, p, QString()); };

    swatch = new QLabel(this);
    swatch->setFixedSize(24, 24);
    swatch->setAutoFillBackground(true);

    change_button = new QPushButton(tr("Change..."), this);
    connect(change_button, &QPushButton::clicked, this, &line_style_dialog::change_color);

    auto* color_row = new QHBoxLayout;
    color_row->addWidget(new QLabel(tr("Color:"), this));
    color_row->addWidget(swatch);
    color_row->addWidget(change_button);
    color_row->addStretch();

    width_box = new width_spin_box(this);
    width_box->setAccessibleName(tr("Line width"));
    width_box->setRange(0.5, 5.0);
    width_box->setSingleStep(0.5);
    clear_selection_on_change_double(width_box);
    install_focus_select_all(width_box);
    connect(width_box, &QDoubleSpinBox::valueChanged, this, &line_style_dialog::width_changed);
    // A width the field refuses is said under it, in the dialog's own room: a
    // balloon there would cover the style list.
    auto* width_note = new QLabel(this);
    width_note->setObjectName(QStringLiteral("number_refusal_note"));
    width_note->setTextFormat(Qt::PlainText);
    width_note->setWordWrap(true);
    width_note->hide();
    static_cast<width_spin_box*>(width_box)->say_refusals_in(width_note);

    style_box = new QComboBox(this);
    // Announced by what it sets, as the width field is, not by the style it
    // shows (which is its value): the combo boxes' interface of the window.
    install_accessible_names();
    style_box->setAccessibleName(tr("Line style"));
    const QColor icon_color = palette().color(QPalette::WindowText);
    for (const auto& choice : line_style_choices()) {
        QPixmap pm(48, 16);
        pm.fill(Qt::transparent);
        {
            QPainter painter(&pm);
            painter.setRenderHint(QPainter::Antialiasing);
            QPen p(icon_color, 4, choice.style, Qt::FlatCap);
            painter.setPen(p);
            painter.drawLine(2, 8, 46, 8);
        }
        style_box->insertItem(style_box->count(), QIcon(pm), tr(choice.name));
    }
    connect(style_box, &QComboBox::currentIndexChanged, this, &line_style_dialog::style_changed);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_button = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &line_style_dialog::confirm);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(channel_label);
    layout->addLayout(color_row);
    auto* width_label = new QLabel(tr("Line width:"), this);
    width_label->setBuddy(width_box);
    layout->addWidget(width_label);
    layout->addWidget(width_box);
    layout->addWidget(width_note);
    auto* style_label = new QLabel(tr("Line style:"), this);
    style_label->setBuddy(style_box);
    layout->addWidget(style_label);
    layout->addWidget(style_box);
    layout->addStretch();
    layout->addWidget(buttons);

    set_pen(QPen(Qt::black));
    fit_window_title(*this);
}

void line_style_dialog::set_channel(const QString& name) {
    // However long the name, the dialog stays inside the screen: the label
    // shows its start, and its tooltip the whole name.
    const QString shown = fit_name(name, channel_label->font(), name_room(channel_label->font(), screen()));
    channel_label->setText(tr("Channel: %1").arg(shown));
    channel_label->setToolTip(shown != name ? plain_tooltip(tr("Channel: %1").arg(name)) : QString());
    channel_label->setVisible(!name.isEmpty());
    setAccessibleDescription(tr("Line style of %1").arg(name));
    fit_window_title(*this);
}

void line_style_dialog::set_pen(const QPen& p) {
    pen_ = p;
    refresh_swatch();
    const QSignalBlocker width_block(width_box);
    width_box->setValue(pen_.widthF());
    const QSignalBlocker style_block(style_box);
    int index = 0;
    const auto& choices = line_style_choices();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i].style == pen_.style()) {
            index = static_cast<int>(i);
            break;
        }
    }
    style_box->setCurrentIndex(index);
}

void line_style_dialog::refresh_swatch() {
    QPixmap pm(swatch->size());
    pm.fill(pen_.color());
    swatch->setPixmap(pm);
}

void line_style_dialog::change_color() {
    const QColor c = choose_color ? choose_color(pen_.color(), this) : QColor();
    if (c.isValid()) {
        pen_.setColor(c);
        refresh_swatch();
    }
}

void line_style_dialog::confirm() {
    // A width the field does not take keeps the dialog open, its note said,
    // as Enter in the field does; the field keeps the width it held.
    auto* width = static_cast<width_spin_box*>(width_box);
    if (!width->finish_typing() || width->refused_leaving_to(ok_button)) {
        width_box->setFocus(Qt::OtherFocusReason);
        return;
    }
    accept();
}

void line_style_dialog::width_changed(double w) { pen_.setWidthF(w); }

void line_style_dialog::style_changed(int index) {
    const auto& choices = line_style_choices();
    if (index >= 0 && index < static_cast<int>(choices.size())) {
        pen_.setStyle(choices[static_cast<std::size_t>(index)].style);
    }
}

}  // namespace sorvik::view::ui
