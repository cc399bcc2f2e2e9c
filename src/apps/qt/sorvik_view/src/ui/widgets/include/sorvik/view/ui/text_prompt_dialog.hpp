#pragma once
// A small modal dialog that asks for one line of text.

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLineEdit;

namespace sorvik::view::ui {

class text_prompt_dialog : public QDialog {
    Q_OBJECT

public:
    // The texts are shown as given; the caller translates them.
    text_prompt_dialog(const QString& title, const QString& label, const QString& text, QWidget* parent = nullptr);

    // The edited text without surrounding white space; read it only after exec()
    // returned Accepted.
    QString text() const;

    QLineEdit* line_edit() const { return edit; }
    QDialogButtonBox* button_box() const { return buttons; }

private:
    QLineEdit* edit = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

}  // namespace sorvik::view::ui
