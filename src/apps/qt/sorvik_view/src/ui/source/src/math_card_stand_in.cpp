#include "sorvik/view/ui/math_card_stand_in.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

math_card::math_card(core::app_config* config, std::chrono::milliseconds, const core::theme* theme,
                     QWidget* parent)
    : QGroupBox(parent), config_(config), theme_(theme) {
    setObjectName(QStringLiteral("math_card"));
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("<b>%1</b>").arg(tr("Math channels")), this);
    layout->addWidget(label);
}

void math_card::set_math_processor(QObject* processor) {
    processor_ = processor;
    if (processor_ != nullptr) {
        QMetaObject::invokeMethod(processor_, "set_defs", Qt::QueuedConnection,
                                  Q_ARG(QList<sorvik::view::core::math_channel_def>, defs_));
    }
}

void math_card::set_available_channels(const QList<core::channel_info>& channels) {
    available_ = channels;
}

void math_card::refresh_values() {}

int math_card::value_text_width(const QFontMetrics&) const {
    return 0;
}

int math_card::minmax_text_width(const QFontMetrics&) const {
    return 0;
}

void math_card::set_value_column_widths(int, int) {}

void math_card::set_flexible_column_width(int) {}

void math_card::reload_config() {}

void math_card::on_math_channels_updated(QList<core::channel_snapshot>) {}

}  // namespace sorvik::view::ui
