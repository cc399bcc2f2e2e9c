#pragma once
// The About tab: version, build, platform, legal notices, library credits and links.

#include <QString>
#include <QWidget>

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

namespace about {

inline constexpr int notice_end_year = 2026;

// From the project version of the build ("3.8.1.0").
QString version_text();   // "3.8.1"
QString build_text();     // "3.8.1.0"
QString build_date();     // the day this program was built, "yyyy-mm-dd" (empty when it was not stamped)
QString platform_name();  // the system this program was built for
QString qt_version();     // the Qt the program runs on
QString libusb_version();
QString plot_library_version();

// The platform name, a blank and the architecture ("x86_64" shown as "x64",
// "i386" as "x86"); the architecture alone when the name is empty.
QString platform_text(const QString& platform, const QString& architecture);
// platform_text of this build.
QString platform_text();

}  // namespace about

class about_panel : public QWidget {
    Q_OBJECT

public:
    about_panel(core::app_config* config, const core::theme& theme, QWidget* parent = nullptr);

    static QString link_html(const char* url, const QString& text);
};

}  // namespace sorvik::view::ui
