#pragma once
// The Configuration tab: display units, thermocouple colours, digits, the
// reference sea-level pressure, appearance switches, what the data source
// reports about itself, and Restore Defaults. It stores nothing of its own:
// every control writes through the preferences and follows their signals.

#include <QString>
#include <QWidget>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QSpinBox;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class config_panel : public QWidget {
    Q_OBJECT

public:
    // With build_now false the fields are built when the panel is first shown or
    // ensure_built() is called: a hidden tab costs nothing at start.
    config_panel(core::app_config* config, QString host, int port, const core::theme* theme, QWidget* parent = nullptr,
                 bool build_now = true);
    ~config_panel() override;

    void ensure_built();
    bool built() const { return is_built; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    void on_display_digits_changed(int n);
    void on_ref_slp_changed(int pa);
    void on_show_cal_buttons_changed(int state);
    void on_dark_mode_changed(int state);
    void on_show_bigview_aliases_changed(int state);
    void on_show_bigview_units_changed(int state);
    void on_server_info_changed();
    void on_restore_defaults_clicked();

private:
    // The boxes of the page, top to bottom, each with its controls wired to the
    // preferences both ways.
    QWidget* build_units_box();
    QWidget* build_data_box();
    QWidget* build_appearance_box();
    QWidget* build_service_box();
    QHBoxLayout* build_restore_row(QWidget* content);
    // Says why the reference shown is not the one typed or stored; empty hides it.
    void show_ref_slp_note(const QString& text);
    void apply_ref_slp_note_style();
    // A pressure in pascals as the notes quote it.
    QString pa_text(int pa) const;

    core::app_config* config;
    QString host;
    int port;
    const core::theme* theme;
    QSpinBox* display_digits_spin = nullptr;
    QSpinBox* ref_slp_spin = nullptr;
    QLabel* ref_slp_note = nullptr;
    QCheckBox* dark_mode_check = nullptr;
    QProgressBar* dark_mode_busy = nullptr;
    QLabel* name_value = nullptr;
    QLabel* status_value = nullptr;
    QLabel* version_value = nullptr;
    QLabel* hostname_value = nullptr;
    QLabel* port_value = nullptr;
    QLabel* sampling_interval_value = nullptr;
    QLabel* usb_detection_interval_value = nullptr;
    bool is_built = false;
};

}  // namespace sorvik::view::ui
