#pragma once
// Test support: one QApplication per test program, with the settings store,
// the configuration and data folders and HOME redirected to a private
// temporary folder, so that no test touches the user's own files.
// Including the header registers the environment once per program.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <gtest/gtest.h>
#include <unistd.h>

namespace sorvik::view::testing {

class qt_test_env : public ::testing::Environment {
public:
    static std::filesystem::path& folder() {
        static std::filesystem::path path;
        return path;
    }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvik-qt-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        ASSERT_NE(made, nullptr);
        folder() = made;
        const auto sub = [](const char* name) {
            const auto p = folder() / name;
            std::filesystem::create_directories(p);
            return p.string();
        };
        ::setenv("XDG_CONFIG_HOME", sub("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", sub("data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", sub("cache").c_str(), 1);
        ::setenv("APPDATA", sub("appdata").c_str(), 1);
        ::setenv("PROGRAMDATA", sub("programdata").c_str(), 1);
        ::setenv("HOME", sub("home").c_str(), 1);
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        QCoreApplication::setOrganizationName(QStringLiteral("Sorvik technologies inc."));
        QCoreApplication::setApplicationName(QStringLiteral("SorvikViewTest"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(sub("config")));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(sub("config")));
        static int argc = 1;
        static char name[] = "sorvik_view_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override {
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder(), ec);
    }

    // Empties the settings store between tests.
    static void clear_settings() {
        QSettings s;
        s.clear();
        s.sync();
    }

private:
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qt_env_registration = ::testing::AddGlobalTestEnvironment(new qt_test_env);

}  // namespace sorvik::view::testing
