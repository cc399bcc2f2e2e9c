#pragma once
// Switches the interface between English (the source texts) and the embedded
// French catalogue. Reached only through the meta-object system (toggle).

#include <QObject>
#include <QString>
#include <QTranslator>

namespace sorvik::view::controller {

class language_selector : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language NOTIFY language_changed)

public:
    explicit language_selector(QObject* parent = nullptr);

    QString language() const { return language_; }

public slots:
    // English to French or back; a catalogue that cannot load leaves English.
    void toggle();

signals:
    void language_changed();
    void retranslate_requested();

private:
    QString language_ = QStringLiteral("en");
    QTranslator translator_;
};

}  // namespace sorvik::view::controller
