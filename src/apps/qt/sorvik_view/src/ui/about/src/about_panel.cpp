#include "sorvik/view/ui/about_panel.hpp"

#include <QGroupBox>
#include <QLabel>
#include <QSysInfo>
#include <QVBoxLayout>
#include <QtGlobal>

#include <libusb.h>
#include <qcustomplot.h>

#include "sorvik/common/build_info.hpp"
#include "sorvik/view/ui/titled_box.hpp"

namespace sorvik::view::ui {

namespace about {

namespace {

constexpr const char* software_url = "https://sorvik.example/software";
constexpr const char* site_url = "https://sorvik.example";
constexpr const char* site_domain = "sorvik.example";
constexpr const char* documentation_url = "https://sorvik.example/docs/sorvik-view";
constexpr const char* support_url = "mailto:support@sorvik.example";

}  // namespace

namespace build = sorvik::common::build_info;

QString version_text() {
    return QStringLiteral("%1.%2.%3").arg(build::version_major).arg(build::version_minor).arg(build::version_patch);
}

QString build_text() {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(build::version_major)
        .arg(build::version_minor)
        .arg(build::version_patch)
        .arg(build::version_tweak);
}

QString build_date() { return QString::fromStdString(build::build_date()); }

QString platform_name() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QString();
#endif
}

QString qt_version() { return QString::fromLatin1(qVersion()); }

QString libusb_version() {
    const ::libusb_version* v = ::libusb_get_version();
    return QStringLiteral("%1.%2.%3").arg(v->major).arg(v->minor).arg(v->micro);
}

QString plot_library_version() { return QStringLiteral(QCUSTOMPLOT_VERSION_STR); }

QString platform_text(const QString& platform, const QString& architecture) {
    QString arch = architecture;
    if (arch == QLatin1String("x86_64")) {
        arch = QStringLiteral("x64");
    } else if (arch == QLatin1String("i386")) {
        arch = QStringLiteral("x86");
    }
    return platform.isEmpty() ? arch : platform + QLatin1Char(' ') + arch;
}

QString platform_text() { return platform_text(platform_name(), QSysInfo::buildCpuArchitecture()); }

}  // namespace about

QString about_panel::link_html(const char* url, const QString& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromLatin1(url), text);
}

about_panel::about_panel(core::app_config* config, const core::theme& theme, QWidget* parent) : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    page->setAlignment(Qt::AlignTop);
    page->setSpacing(12);
    page->setContentsMargins(16, 16, 16, 16);

    auto* box = new QGroupBox;
    page->addWidget(make_titled_box(box, tr("About"), theme, config));
    page->addStretch();

    auto* column = new QVBoxLayout(box);
    column->setSpacing(8);
    auto add_label = [box, column](const QString& html) {
        auto* label = new QLabel(html, box);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        column->addWidget(label);
        return label;
    };

    add_label(tr("<b>Version %1</b> (build %2) · %3 · %4")
                  .arg(about::version_text(), about::build_text(), about::platform_text(), about::build_date()));
    add_label(tr("Copyright © 2019-%1 Sorvik Instruments. All rights reserved.").arg(about::notice_end_year) +
              QStringLiteral("<br>") + tr("Portions copyright © 2014-2018 the original authors of the sensor tools."));
    add_label(tr("This software is provided without warranty of any kind."));
    add_label(tr("Built with Qt %1 (The Qt Company Ltd., LGPL version 3), libusb %2 (the libusb "
                 "authors, LGPL version 2.1) and QCustomPlot %3 (Emanuel Eichhammer, GPL version 3).")
                  .arg(about::qt_version(), about::libusb_version(), about::plot_library_version()));
    // The links are Tab stops too: Tab and Shift+Tab go from link to link,
    // Enter opens the one with the focus.
    auto keyboard_links = [](QLabel* label, const QString& name) {
        label->setTextInteractionFlags(label->textInteractionFlags() | Qt::LinksAccessibleByKeyboard);
        label->setFocusPolicy(Qt::StrongFocus);
        label->setAccessibleName(name);
    };
    keyboard_links(add_label(link_html(about::software_url, tr("Check for updates"))), tr("Check for updates"));
    keyboard_links(add_label(link_html(about::site_url, QString::fromLatin1(about::site_domain)) +
                             QStringLiteral(" · ") + link_html(about::documentation_url, tr("Documentation")) +
                             QStringLiteral(" · ") + link_html(about::support_url, tr("Support"))),
                   tr("Links: %1, documentation, support").arg(QString::fromLatin1(about::site_domain)));
}

}  // namespace sorvik::view::ui
