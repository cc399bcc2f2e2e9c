// The Logging tab's fields are kept in the settings as the user changes them,
// whether or not a run starts; Start keeps them too, with the file it opens.
#include "sorvik/view/ui/logging_panel.hpp"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>

#include "sorvik/view/core/app_config.hpp"

namespace sorvik::view::ui {

void logging_panel::keep_choices_as_made() {
    connect(interval_spin, &QDoubleSpinBox::valueChanged, config, &core::app_config::set_logger_interval_s);
    connect(timestamp_combo, &QComboBox::currentIndexChanged, config, &core::app_config::set_logger_timestamp);
    connect(file_exists_combo, &QComboBox::currentIndexChanged, config, &core::app_config::set_logger_file_exists);
    // What is typed, as typed: the fields also show what the program puts in
    // them (the file a run writes, the defaults), which the settings have already.
    connect(path_edit, &QLineEdit::textEdited, config, &core::app_config::set_logger_path);
    connect(comment_edit, &QLineEdit::textEdited, config, &core::app_config::set_logger_comment);
}

}  // namespace sorvik::view::ui
