/*
 * Checks that the images, fonts and translation built into the program are found at their resource
 * paths and that the images and fonts really load. A path beginning with ":/" is looked up in Qt's
 * embedded resources, not on disk, so a resource left out of the build or renamed fails here.
 */
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QPixmap>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include "view_test_env.hpp"

namespace {

TEST(view_resources, every_named_resource_is_embedded_and_valid) {
    const char* const svgs[] = {
        ":/svg/icon_sorvik_view_carree.svg",
        ":/svg/logo_sorvik_techno.svg",
        ":/svg/logo_sorvik_techno_white.svg",
        ":/assets/svg/icon_checkbox_check.svg",
        ":/assets/svg/icon_checkbox_indeterminate.svg",
        ":/assets/svg/icon_orange_warning.svg",
        ":/assets/svg/icon_sources.svg",
        ":/assets/svg/icon_logging.svg",
        ":/assets/svg/icon_big_view.svg",
        ":/assets/svg/icon_graph_view.svg",
        ":/assets/svg/icon_network.svg",
        ":/assets/svg/icon_configuration.svg",
        ":/assets/svg/icon_about.svg",
        ":/assets/svg/icon_application_exit.svg",
        ":/assets/svg/icon_help.svg",
        ":/assets/svg/icon_undo.svg",
        ":/assets/svg/icon_delete.svg",
        ":/assets/svg/icon_save.svg",
        ":/assets/svg/icon_save_graph_to_file.svg",
        ":/assets/svg/icon_logging_view_file.svg",
        ":/assets/svg/icon_logging_start.svg",
        ":/assets/svg/icon_logging_stop.svg",
        ":/assets/svg/icon_connected.svg",
        ":/assets/svg/icon_clear_messages.svg",
        ":/assets/svg/icon_calibration_active.svg",
        ":/assets/svg/icon_calibration_suspended.svg",
        ":/assets/svg/icon_browse_folders.svg",
    };
    for (const char* path : svgs) {
        QSvgRenderer renderer{QString::fromLatin1(path)};
        EXPECT_TRUE(renderer.isValid()) << path;
        // A second way to the same image: QIcon goes through Qt's SVG plugin, so a file that the
        // renderer accepts can still give no pixmap.
        EXPECT_FALSE(QIcon(QString::fromLatin1(path)).pixmap(24, 24).isNull()) << path;
    }
    EXPECT_TRUE(QFile::exists(":/i18n/sorvik_view_fr.qm"));
}

TEST(view_resources, fonts_register_under_their_families) {
    struct row {
        const char* path;
        const char* family;
    };
    const row rows[] = {
        {":/assets/fonts/OverpassMono-Regular.ttf", "Overpass Mono"},
        {":/assets/fonts/OverpassMono-Bold.ttf", "Overpass Mono"},
        {":/assets/fonts/Overpass-Regular.ttf", "Overpass"},
        {":/assets/fonts/Overpass-Bold.ttf", "Overpass"},
    };
    for (const auto& r : rows) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(r.path));
        // addApplicationFont gives -1 for a font it cannot load; the test stops there because the
        // family lookup needs a valid id.
        ASSERT_GE(id, 0) << r.path;
        // The family name comes from inside the font file, and QFont finds a font by that name: a
        // file with another family would load and still not be used.
        EXPECT_TRUE(QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(r.family))) << r.path;
    }
}

}  // namespace
