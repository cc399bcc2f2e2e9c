#pragma once
// The test source's form: channel count, rate, days of history and per
// channel its name, unit and range; starts and stops the synthetic source.

#include <cstdint>

#include <QList>
#include <QString>
#include <QWidget>

#include "sorvik/view/core/records.hpp"

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace sorvik::view::ui {

class test_panel : public QWidget {
    Q_OBJECT

public:
    struct channel_row {
        QLineEdit* name_edit = nullptr;
        QLineEdit* unit_edit = nullptr;
        QDoubleSpinBox* min_spin = nullptr;
        QDoubleSpinBox* delta_spin = nullptr;
    };

    // The most points per channel the test source keeps of its history.
    static const std::int64_t max_points_per_channel;

    explicit test_panel(QWidget* parent = nullptr);
    ~test_panel() override;

    // Sample interval in milliseconds for a rate in Hz, within 10..60000.
    static int sample_interval_for(double frequency_hz);
    // The configuration Start would send now.
    core::test_config build_config() const;

    QSpinBox* channel_count() const { return channel_count_spin; }
    QDoubleSpinBox* frequency() const { return frequency_spin; }
    QSpinBox* history_days() const { return history_days_spin; }
    QLabel* estimate() const { return estimate_label; }
    QPushButton* start() const { return start_button; }
    QPushButton* stop() const { return stop_button; }
    QProgressBar* progress() const { return fill_progress; }
    QLabel* fill() const { return fill_label; }
    const QList<channel_row>& channel_rows() const { return rows; }

Q_SIGNALS:
    void start_requested(sorvik::view::core::test_config config);
    void stop_requested();

public Q_SLOTS:
    void on_fill_complete();

private Q_SLOTS:
    void on_channel_count_changed(int count);
    void on_start();
    void on_stop();
    void update_estimate();

private:
    void add_channel_row(int index, const core::test_channel& values);
    static core::test_channel default_channel(int index);
    void remove_last_channel_row();
    void set_running(bool running);

    QSpinBox* channel_count_spin = nullptr;
    QDoubleSpinBox* frequency_spin = nullptr;
    QSpinBox* history_days_spin = nullptr;
    QLabel* estimate_label = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QProgressBar* fill_progress = nullptr;
    QLabel* fill_label = nullptr;
    QVBoxLayout* rows_layout = nullptr;
    QList<channel_row> rows;
};

}  // namespace sorvik::view::ui
