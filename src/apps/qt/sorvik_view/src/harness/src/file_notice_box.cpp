#include "sorvik/view/file_notice_box.hpp"

#include <algorithm>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace sorvik::view {

namespace {

// A path wraps after each separator, so a long one never widens the box.
QString breakable(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\u200B"));
    return out;
}

// Characters a line of the box holds at most: a paragraph still reads as one.
constexpr int line_characters = 72;

// A word longer than this (an id or a text quoted from a file, a run of digits)
// may wrap inside itself, so it never widens the box past its room either.
constexpr qsizetype longest_unbroken = 24;

QString breakable_words(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / longest_unbroken);
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > longest_unbroken && !c.isLowSurrogate() && !c.isMark()) {
            out += QChar(0x200B);
            run = 1;
        }
        out += c;
    }
    return out;
}

}  // namespace

file_notice_box::file_notice_box(QWidget* window) : QDialog(window) {
    setObjectName(QStringLiteral("file_notice_box"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    icon_label_ = new QLabel(this);
    icon_label_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* page = new QWidget;
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(12);
    text_label_ = new QLabel(page);
    where_label_ = new QLabel(page);
    for (QLabel* label : {text_label_, where_label_}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        page_layout->addWidget(label);
    }
    page_layout->addStretch(1);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(page);

    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(icon_label_, 0, Qt::AlignTop);
    body->addWidget(scroll_, 1);

    auto* buttons = new QDialogButtonBox(this);
    close_ = buttons->addButton(tr("Close"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(12);
    layout->addLayout(body, 1);
    layout->addWidget(buttons);
}

void file_notice_box::say(const QString& text, const QString& where, bool warning) {
    text_ = text;
    where_ = where;
    warning_ = warning;
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon_label_->setPixmap(
        style()
            ->standardIcon(warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation, nullptr, this)
            .pixmap(side, side));
    text_label_->setText(breakable_words(text));
    where_label_->setText(breakable(where));
    where_label_->setVisible(!where.isEmpty());
    fit();
}

void file_notice_box::fit() {
    const QWidget* window = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    const QScreen* screen = window != nullptr ? window->screen() : this->screen();
    if (screen == nullptr) {
        adjustSize();
        return;
    }
    const QRect room = screen->availableGeometry();
    // The window manager's frame around the box, once it has one.
    const QSize frame = isVisible() ? frameGeometry().size() - geometry().size() : QSize(8, 32);
    const int most_width = room.width() * 9 / 10 - frame.width();
    const int most_height = room.height() * 9 / 10 - frame.height();

    const QMargins margins = layout()->contentsMargins();
    const int icon = icon_label_->sizeHint().width() + 16;
    const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int chrome_width = margins.left() + margins.right() + icon + scroll_bar;
    const int width =
        std::min(most_width, text_label_->fontMetrics().averageCharWidth() * line_characters + chrome_width);
    const int text_width = width - chrome_width;
    int content = text_label_->heightForWidth(text_width);
    if (!where_.isEmpty()) content += 12 + where_label_->heightForWidth(text_width);
    const int chrome_height = margins.top() + margins.bottom() + 12 + close_->sizeHint().height() + 8;
    const int height = std::min(most_height, std::max(content, icon_label_->sizeHint().height()) + chrome_height);
    resize(width, height);

    // Over the middle of its window, inside the room.
    const QRect over = window != nullptr ? window->frameGeometry() : room;
    QPoint at = over.center() - QPoint((width + frame.width()) / 2, (height + frame.height()) / 2);
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width - frame.width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - height - frame.height())));
    move(at);
}

}  // namespace sorvik::view
