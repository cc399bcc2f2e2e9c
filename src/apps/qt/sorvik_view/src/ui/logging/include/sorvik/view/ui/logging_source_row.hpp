#pragma once
// One line of the Logging tab's source list: the channel it stands for and the
// widgets that show it.

#include <QString>

class QCheckBox;
class QLabel;
class QWidget;

namespace sorvik::view::ui {

class fitted_label;

struct logging_source_row {
    QString id;
    QString serial;
    QString product;
    QString channel_key;
    QString label;
    QString description;
    QString unit;
    QString gateway_serial;
    QString expression;  // a math row's expression
    QWidget* row_widget = nullptr;
    QCheckBox* check_box = nullptr;
    // Its id, description and alias, cut to the list's width.
    fitted_label* text_label = nullptr;
    QLabel* warning_icon = nullptr;
    // Shown in front of the text while the row is ticked but no column of the
    // running run (it came after Start).
    QLabel* run_mark = nullptr;
    bool connected = true;
    // The channel stopped reporting: its cells are empty (or as the error policy
    // says) and the log does not wait for it.
    bool stale = false;
};

}  // namespace sorvik::view::ui
