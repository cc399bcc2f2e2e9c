#pragma once
// Says in the math card what the limit of math channels keeps out: the rows
// of the settings file beyond it, which are not loaded, and that Add adds no
// row once the card holds as many as it may.

#include <QLabel>
#include <QPointer>

class QPushButton;

namespace sorvik::view::ui {

class math_card;

class math_row_limit_note : public QLabel {
public:
    // `add` is the card's Add button, which the note describes to a screen
    // reader and in its tooltip while the card is full.
    math_row_limit_note(int limit, QPushButton* add, QWidget* parent);

    // `rows`: the rows the card holds; `left_in_file`: stored rows beyond the
    // limit, not loaded at start. Hidden while neither matters.
    void set_counts(int rows, int left_in_file);

    // What the note says; empty when it says nothing.
    static QString text_for(int limit, int rows, int left_in_file);

private:
    int limit;
    QPointer<QPushButton> add_button;
    QString add_tooltip;
};

// Puts the note in the card's footer, beside its Help button, and keeps it
// told of the card's rows; `left_in_file` stored rows were not loaded.
math_row_limit_note* watch_row_limit(math_card& card, QWidget* footer, int left_in_file);

}  // namespace sorvik::view::ui
