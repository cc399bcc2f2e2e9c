#pragma once
// Opening web pages and the log conversion dialog from the Network tab, each
// through one replaceable function so tests (and the program) can choose.

#include <functional>

#include <QString>
#include <QUrl>

class QWidget;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

// "http://" and the host, built with QUrl: an IPv6 host gets its brackets.
QUrl gateway_web_url(const QString& host);

// Opens url in the system browser (QDesktopServices unless replaced).
bool open_url(const QUrl& url);
using url_opener = std::function<bool(const QUrl&)>;
// Replaces the opener; an empty function restores QDesktopServices.
void set_url_opener(url_opener opener);

// Shows the panel's binary log conversion dialog, a child of `parent` made on
// the first call; not modal (tests replace it).
using log_conversion_runner =
    std::function<void(QWidget* parent, core::app_config* config, bool write_bom, const core::theme* theme)>;
void run_log_conversion(QWidget* parent, core::app_config* config, bool write_bom, const core::theme* theme);
void set_log_conversion_runner(log_conversion_runner runner);

}  // namespace sorvik::view::ui
