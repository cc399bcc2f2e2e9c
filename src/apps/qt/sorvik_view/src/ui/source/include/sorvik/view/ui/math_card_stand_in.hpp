#pragma once
// Stand-in for the math channel card until the real card lands in this folder:
// it offers everything the source panel and the harness use of the card (the
// column-width operations, the processor hook and the three signals), keeps
// an empty definition list and draws a plain titled frame. The real card
// replaces this header and its source file; nothing else names them.

#include <chrono>

#include <QGroupBox>
#include <QList>

#include "sorvik/view/core/records.hpp"

class QFontMetrics;
class QLabel;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class math_card : public QGroupBox {
    Q_OBJECT

public:
    math_card(core::app_config* config, std::chrono::milliseconds expression_validate_debounce,
              const core::theme* theme, QWidget* parent = nullptr);

    void set_math_processor(QObject* processor);
    void set_available_channels(const QList<core::channel_info>& channels);
    void refresh_values();
    int value_text_width(const QFontMetrics& metrics) const;
    int minmax_text_width(const QFontMetrics& metrics) const;
    void set_value_column_widths(int value_width, int minmax_width);
    void set_flexible_column_width(int width);
    void reload_config();
    QList<core::math_channel_def> defs() const { return defs_; }
    int available_channel_count() const { return available_.size(); }

signals:
    void bigview_channel_toggled(QString channel_id, bool checked);
    void graph_channel_toggled(QString channel_id, bool checked);
    void math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);

public slots:
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);

private:
    core::app_config* config_;
    const core::theme* theme_;
    QList<core::math_channel_def> defs_;
    QList<core::channel_info> available_;
    QObject* processor_ = nullptr;
};

}  // namespace sorvik::view::ui
