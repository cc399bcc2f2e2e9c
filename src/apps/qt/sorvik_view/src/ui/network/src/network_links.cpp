#include "sorvik/view/ui/network_links.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHostAddress>

#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/message_boxes.hpp"

namespace sorvik::view::ui {

namespace {

url_opener& opener() {
    static url_opener instance;
    return instance;
}

log_conversion_runner& conversion_runner() {
    static log_conversion_runner instance;
    return instance;
}

}  // namespace

QUrl gateway_web_url(const QString& host) {
    QString bare = host.trimmed();
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) {
        bare = bare.mid(1, bare.size() - 2);
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // QUrl writes an IPv6 address in brackets; a name or IPv4 address as is.
    url.setHost(bare, QUrl::TolerantMode);
    return url;
}

bool open_url(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    if (opener()) {
        return opener()(url);
    }
    return QDesktopServices::openUrl(url);
}

void set_url_opener(url_opener f) { opener() = std::move(f); }

void run_log_conversion(QWidget* parent, core::app_config* config, bool write_bom, const core::theme* theme) {
    if (conversion_runner()) {
        conversion_runner()(parent, config, write_bom, theme);
        return;
    }
    if (parent == nullptr) {
        return;
    }
    // One dialog per panel, reused, and not modal: the main window stays usable
    // while a conversion runs, and closing it (or quitting) stops the conversion.
    auto* dialog = parent->findChild<log_conversion_dialog*>(QString(), Qt::FindDirectChildrenOnly);
    if (dialog == nullptr) {
        dialog = new log_conversion_dialog(config, write_bom, theme, parent);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void set_log_conversion_runner(log_conversion_runner runner) { conversion_runner() = std::move(runner); }

}  // namespace sorvik::view::ui
