/*
 * Builds a page of six rich-text labels once, in the panel's constructor, and keeps no pointer to
 * them for later updates. The wording comes from the free functions in about, which draw on the
 * build's version numbers, platform macros and the libraries themselves. The last two labels hold
 * the links and use a QLabel subclass that moves the keyboard focus from link to link; opening a
 * link is left to QLabel, which passes it to the desktop.
 */
#include "sorvik/view/ui/about_panel.hpp"

#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QSysInfo>
#include <QTextBlock>
#include <QTextDocument>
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

// A label of links in which each link is a Tab stop of its own, and the label
// itself is none: Tab into it lands on its first link, Shift+Tab on its last,
// never on the label with no link chosen, where Enter would do nothing.
class link_label : public QLabel {
public:
    // The position of the first link is worked out once from this html, so a later setText with
    // other links would leave it out of date.
    link_label(const QString& html, QWidget* parent) : QLabel(html, parent), first_link(first_link_at(html)) {
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // Runs the base handler first, then picks a link, but only when the focus came by Tab or
    // Shift+Tab. A mouse click or a window becoming active again leaves the selection to QLabel.
    void focusInEvent(QFocusEvent* event) override {
        QLabel::focusInEvent(event);
        if (event->reason() != Qt::TabFocusReason && event->reason() != Qt::BacktabFocusReason) return;
        // From an end of the text: a link chosen on an earlier visit does not count.
        setSelection(0, 0);
        // With nothing selected, QLabel's search takes the first link going forward and the last
        // going back.
        QLabel::focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }

    // QLabel marks the current link by selecting its text, so the selection tells where the focus
    // is. With the untranslated site label, Shift+Tab from "Support" at 33 goes to "Documentation"
    // at 17, then to the site at 0, which equals first_link, and the next one leaves the label.
    bool focusNextPrevChild(bool next) override {
        // Back from the first link is out of the label (the label's own search
        // would stay on that link).
        if (!next && hasSelectedText() && selectionStart() == first_link) return QFrame::focusNextPrevChild(false);
        return QLabel::focusNextPrevChild(next);
    }

private:
    // Where the first link's text starts in the text shown.
    static int first_link_at(const QString& html) {
        // Parsed into a document because selectionStart() counts characters of the shown text, not
        // of the html with its tags.
        QTextDocument document;
        document.setHtml(html);
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                if (it.fragment().charFormat().isAnchor()) return it.fragment().position();
            }
        }
        // No link at all: -1 matches no selection, so the check in focusNextPrevChild stays false.
        return -1;
    }

    const int first_link;
};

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
    // An empty name makes platform_text give the architecture alone.
    return QString();
#endif
}

QString qt_version() { return QString::fromLatin1(qVersion()); }

// The leading :: is needed because this function has the same name as libusb's struct. The numbers
// come from the library in use at run time, and the struct belongs to libusb, so it is not freed.
QString libusb_version() {
    const ::libusb_version* v = ::libusb_get_version();
    return QStringLiteral("%1.%2.%3").arg(v->major).arg(v->minor).arg(v->micro);
}

QString plot_library_version() { return QStringLiteral(QCUSTOMPLOT_VERSION_STR); }

// The comparison is case-sensitive and unknown names pass through: "Linux" with "x86_64" gives
// "Linux x64", with "X86_64" it gives "Linux X86_64".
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

// Both values go in with one arg call, so a "%2" inside the url is not taken for a placeholder.
// Neither is escaped: callers pass text that is already fit for HTML.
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
    // Returns the label so that the link rows can be given an accessible name.
    auto add_label = [box, column](const QString& html, bool links = false) {
        QLabel* label = links ? new about::link_label(html, box) : new QLabel(html, box);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setOpenExternalLinks(true);
        // Not for link labels: this would drop the keyboard flag set in their constructor, and
        // their links would no longer be reachable by Tab.
        if (!links) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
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
    // The links are Tab stops: Tab and Shift+Tab go from link to link, Enter
    // opens the one with the focus.
    add_label(link_html(about::software_url, tr("Check for updates")), true)
        ->setAccessibleName(tr("Check for updates"));
    // Three links share one label and thus one accessible name, which has to list them all.
    add_label(link_html(about::site_url, QString::fromLatin1(about::site_domain)) + QStringLiteral(" · ") +
                  link_html(about::documentation_url, tr("Documentation")) + QStringLiteral(" · ") +
                  link_html(about::support_url, tr("Support")),
              true)
        ->setAccessibleName(tr("Links: %1, documentation, support").arg(QString::fromLatin1(about::site_domain)));
}

}  // namespace sorvik::view::ui
