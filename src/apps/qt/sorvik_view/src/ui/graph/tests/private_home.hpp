#pragma once
// For the graph's demo and benchmark programs: their preferences and data stay
// in a temporary folder of their own, never in the user's.

#include <cstdlib>

#include <QByteArray>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace sorvik::view::test {

// Points HOME and the configuration folders at `home`; called before the
// application is made.
inline void use_private_home(const QTemporaryDir& home) {
    const QByteArray path = home.path().toUtf8();
    ::setenv("HOME", path.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", path.constData(), 1);
    ::setenv("APPDATA", path.constData(), 1);
    QStandardPaths::setTestModeEnabled(true);
}

}  // namespace sorvik::view::test
