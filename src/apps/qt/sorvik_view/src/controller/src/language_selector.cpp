// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/controller/language_selector.hpp"

#include <QCoreApplication>
#include <QLocale>

namespace sorvik::view::controller {

language_selector::language_selector(QObject* parent) : QObject(parent), translator_(this) {}

void language_selector::toggle() {
    const QString target = language_ == QStringLiteral("en") ? QStringLiteral("fr") : QStringLiteral("en");
    // This is all that the way back to English takes: without this translator its French texts no
    // longer replace the source texts.
    QCoreApplication::removeTranslator(&translator_);
    bool loaded = false;
    if (target == QStringLiteral("fr")) {
        // Looks for :/i18n/sorvik_view_fr.qm; the null suffix stands for .qm.
        loaded = translator_.load(QLocale(QStringLiteral("fr")), QStringLiteral("sorvik_view"), QStringLiteral("_"),
                                  QStringLiteral(":/i18n"), QString());
    }
    if (loaded) {
        QCoreApplication::installTranslator(&translator_);
        language_ = QStringLiteral("fr");
    } else {
        // A normal switch to English also gets here, as loaded stays false, but it has nothing to
        // report.
        if (target == QStringLiteral("fr")) {
            SORVIK_LOG_WARNING("failed to load translation for: {}", target.toStdString());
            SORVIK_LOG_WARNING("falling back to english");
        }
        language_ = QStringLiteral("en");
    }
    // Both signals go out after a failed load too, once language_ and the translator are settled,
    // so directly connected slots see the final state.
    emit language_changed();
    emit retranslate_requested();
    SORVIK_LOG_INFO("loading language {}", language_.toStdString());
}

}  // namespace sorvik::view::controller
