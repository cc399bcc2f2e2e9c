#include <gtest/gtest.h>

#include "sorvik/common/build_info.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QTest>
#include <QUrl>
#include <QLabel>
#include <QRegularExpression>
#include <QSysInfo>

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/about_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace about = sorvik::view::ui::about;

namespace {

class about_panel_test : public ::testing::Test {
protected:
    void SetUp() override { sorvik::view::test::app(); }

    // Shows the panel as the active window, so that it takes keys.
    static bool shown_active(QWidget& panel) {
        panel.show();
        QApplication::setActiveWindow(&panel);
        return QTest::qWaitForWindowActive(&panel);
    }

    core::app_config config{nullptr};
    core::theme theme;
};

TEST_F(about_panel_test, platform_text_table) {
    struct row {
        const char* platform;
        const char* arch;
        const char* text;
    };
    const row rows[] = {
        {"Windows", "x86_64", "Windows x64"},
        {"Windows", "i386", "Windows x86"},
        {"Windows", "arm64", "Windows arm64"},
        {"Linux", "x86_64", "Linux x64"},
        {"", "x86_64", "x64"},
        {"Linux", "X86_64", "Linux X86_64"},
    };
    for (const row& r : rows) EXPECT_EQ(about::platform_text(r.platform, r.arch), r.text) << r.arch;
}

TEST_F(about_panel_test, this_build_platform) {
    const QString arch = QSysInfo::buildCpuArchitecture();
    const QString text = about::platform_text();
    EXPECT_EQ(text, about::platform_text(about::platform_name(), arch));
#if defined(Q_OS_LINUX) && defined(__x86_64__)
    EXPECT_EQ(text, "Linux x64");
#endif
}

TEST_F(about_panel_test, versions_of_this_build) {
    EXPECT_EQ(about::version_text(), "3.8.1");
    EXPECT_EQ(about::build_text(), "3.8.1.0");
    // One version: the project version the build was configured with.
    EXPECT_EQ(about::build_text().toStdString(), sorvik::common::build_info::project_version);
    EXPECT_EQ(about::qt_version(), QString::fromLatin1(qVersion()));
    const QRegularExpression dotted("^\\d+\\.\\d+\\.\\d+$");
    EXPECT_TRUE(dotted.match(about::libusb_version()).hasMatch()) << about::libusb_version().toStdString();
    EXPECT_TRUE(dotted.match(about::plot_library_version()).hasMatch());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}$").match(about::build_date()).hasMatch())
        << about::build_date().toStdString();
}

TEST_F(about_panel_test, link_html) {
    EXPECT_EQ(ui::about_panel::link_html("https://a.example/%1", "Docs %2"),
              "<a href=\"https://a.example/%1\">Docs %2</a>");
}

TEST_F(about_panel_test, page_labels_in_order) {
    ui::about_panel panel(&config, theme);
    auto* box = panel.findChild<QGroupBox*>();
    ASSERT_NE(box, nullptr);
    QList<QLabel*> labels = box->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 6);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("<b>Version 3.8.1</b> (build 3.8.1.0) · %1 · %2")
                                     .arg(about::platform_text(), about::build_date()));
    EXPECT_TRUE(labels[1]->text().contains("2026"));
    EXPECT_TRUE(labels[1]->text().contains("<br>"));
    EXPECT_EQ(labels[2]->text(), "This software is provided without warranty of any kind.");
    const QString credits = labels[3]->text();
    const int qt = credits.indexOf(about::qt_version());
    const int usb = credits.indexOf(about::libusb_version(), qt + 1);
    const int plot = credits.indexOf(about::plot_library_version(), usb + 1);
    EXPECT_GE(qt, 0);
    EXPECT_GT(usb, qt);
    EXPECT_GT(plot, usb);
    EXPECT_TRUE(labels[4]->text().contains("Check for updates"));
    EXPECT_TRUE(labels[5]->text().contains("Documentation"));
    EXPECT_TRUE(labels[5]->text().contains("Support"));
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QLabel* label = labels[i];
        EXPECT_EQ(label->textFormat(), Qt::RichText);
        EXPECT_TRUE(label->wordWrap());
        EXPECT_TRUE(label->openExternalLinks());
        // The two labels with links take them by keyboard as well.
        const Qt::TextInteractionFlags keys = i >= 4 ? Qt::LinksAccessibleByKeyboard : Qt::NoTextInteraction;
        EXPECT_EQ(label->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | keys) << i;
    }
}

// What the system was asked to open, in order: the https and mailto links the
// program opens come here while the catcher lives.
class url_catcher : public QObject {
    Q_OBJECT

public:
    url_catcher() {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "open");
    }
    ~url_catcher() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    }
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

// Every link is a Tab stop with a name, and Enter opens it: Tab goes from the
// update link to the site, the documentation and the support address.
TEST_F(about_panel_test, every_link_is_followed_by_tab_and_enter) {
    ui::about_panel panel(&config, theme);
    ASSERT_TRUE(shown_active(panel));
    url_catcher catcher;
    QList<QLabel*> labels = panel.findChild<QGroupBox*>()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 6);
    for (QLabel* label : labels) {
        const bool links = label->text().contains(QStringLiteral("<a "));
        EXPECT_EQ(bool(label->focusPolicy() & Qt::TabFocus), links) << label->text().toStdString();
        if (links) {
            EXPECT_FALSE(label->accessibleName().isEmpty()) << label->text().toStdString();
        }
    }
    // Tab after Tab, each followed by Enter: every link is opened.
    panel.setFocus();
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }
    catcher.opened.removeDuplicates();
    catcher.opened.sort();
    EXPECT_EQ(catcher.opened, QStringList({QStringLiteral("https://sorvik.example"),
                                           QStringLiteral("https://sorvik.example/docs/sorvik-view"),
                                           QStringLiteral("https://sorvik.example/software"),
                                           QStringLiteral("mailto:support@sorvik.example")}));
}

// Each Tab stop is a link, never a label with no link chosen: Tab then Enter
// opens one link at every stop, the four in order and round again, and
// Shift+Tab goes back through them, into the last link of a label.
TEST_F(about_panel_test, every_tab_stop_is_a_link_that_enter_opens) {
    ui::about_panel panel(&config, theme);
    ASSERT_TRUE(shown_active(panel));
    url_catcher catcher;
    const QString software = QStringLiteral("https://sorvik.example/software");
    const QString site = QStringLiteral("https://sorvik.example");
    const QString docs = QStringLiteral("https://sorvik.example/docs/sorvik-view");
    const QString support = QStringLiteral("mailto:support@sorvik.example");
    const auto stops = [&](Qt::KeyboardModifiers modifiers, int count) {
        QStringList opened;
        for (int i = 0; i < count; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
            const qsizetype before = catcher.opened.size();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            // One link per stop: Enter never does nothing.
            EXPECT_EQ(catcher.opened.size(), before + 1) << "stop " << i;
            opened << (catcher.opened.size() > before ? catcher.opened.last() : QStringLiteral("(nothing)"));
        }
        return opened;
    };
    panel.setFocus();
    EXPECT_EQ(stops(Qt::NoModifier, 8), QStringList({software, site, docs, support, software, site, docs, support}));
    EXPECT_EQ(stops(Qt::ShiftModifier, 5), QStringList({docs, site, software, support, docs}));
}

}  // namespace

#include "test_about_panel.moc"
