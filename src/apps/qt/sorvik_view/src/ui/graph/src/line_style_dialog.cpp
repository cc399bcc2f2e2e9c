#include "sorvik/view/ui/line_style_dialog.hpp"

#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/window_title_fit.hpp"

#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace sorvik::view::ui {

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

    width_box = new decimal_spin_box(this);
    width_box->setAccessibleName(tr("Line width"));
    width_box->setRange(0.5, 5.0);
    width_box->setSingleStep(0.5);
    clear_selection_on_change_double(width_box);
    install_focus_select_all(width_box);
    connect(width_box, &QDoubleSpinBox::valueChanged, this, &line_style_dialog::width_changed);

    style_box = new QComboBox(this);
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
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(channel_label);
    layout->addLayout(color_row);
    layout->addWidget(new QLabel(tr("Line width:"), this));
    layout->addWidget(width_box);
    layout->addWidget(new QLabel(tr("Line style:"), this));
    layout->addWidget(style_box);
    layout->addStretch();
    layout->addWidget(buttons);

    set_pen(QPen(Qt::black));
    fit_window_title(*this);
}

void line_style_dialog::set_channel(const QString& name) {
    channel_label->setText(tr("Channel: %1").arg(name));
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

void line_style_dialog::width_changed(double w) { pen_.setWidthF(w); }

void line_style_dialog::style_changed(int index) {
    const auto& choices = line_style_choices();
    if (index >= 0 && index < static_cast<int>(choices.size())) {
        pen_.setStyle(choices[static_cast<std::size_t>(index)].style);
    }
}

}  // namespace sorvik::view::ui
