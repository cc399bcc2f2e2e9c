// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"
#include "sorvik/common/file_lock.hpp"
#include "sorvik/common/fs.hpp"
#include "sorvik/common/string.hpp"

#include "sorvik/view/ui/graph/panel.hpp"

#include "sorvik/view/core/theme.hpp"

#include <qcustomplot.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImageWriter>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <filesystem>
#include <string>

namespace sorvik::view::ui {

// ---- export, reset, preferences ------------------------------------------------------

namespace {

// The extension of a name filter's first pattern: "png" for "PNG Images (*.png)".
QString filter_suffix(const QString& filter) {
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([^\\s;)*]+)"));
    const QRegularExpressionMatch m = pattern.match(filter);
    return m.hasMatch() ? m.captured(1) : QString();
}

}  // namespace

void graph_panel::on_save_png_clicked() {
    QFileDialog dialog(this, tr("Save Graph as PNG"), QString(), tr("PNG Images (*.png)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // A name typed without an extension gets the chosen filter's. The dialog
    // adds it itself, so that it asks about overwriting the file that will
    // be written.
    dialog.setDefaultSuffix(filter_suffix(dialog.selectedNameFilter()));
    connect(&dialog, &QFileDialog::filterSelected, &dialog,
            [&dialog](const QString& filter) { dialog.setDefaultSuffix(filter_suffix(filter)); });
    if (dialog_seam.run_save_dialog(dialog) != QDialog::Accepted) {
        return;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first().isEmpty()) {
        return;
    }
    export_png(files.first());
}

namespace {

// Writes the image as a PNG file; empty when it is written, else the reason.
// A regular file is written in place under its lock, so a file that another
// run of the program writes (a running log chosen by mistake) is left as it
// is; a pipe or a device the user chose takes the image as a stream.
QString write_png(const QImage& image, const QString& path) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter encoder(&buffer, "PNG");
    if (!encoder.write(image)) {
        return encoder.errorString();
    }
    std::string reason;
    common::file_lock::holder by;
    switch (common::fs::write_in_place(std::filesystem::path(path.toStdU16String()), bytes.toStdString(), reason, by)) {
    case common::fs::in_place_result::written: return {};
    case common::fs::in_place_result::held: {
        const QString who = QString::fromStdString(common::file_lock::describe(by));
        return who.isEmpty() ? graph_panel::tr("another program is writing that file: it is left as it is")
                             : graph_panel::tr("%1 is writing that file: it is left as it is").arg(who);
    }
    case common::fs::in_place_result::failed: return QString::fromStdString(reason);
    case common::fs::in_place_result::not_regular: break;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    if (file.write(bytes) != bytes.size() || !file.flush() || file.error() != QFileDevice::NoError) {
        return file.errorString();
    }
    file.close();
    return {};
}

}  // namespace

QFuture<bool> graph_panel::export_png(const QString& path) {
    // Drawn as shown, legend overlay included; encoding and writing run off
    // the GUI thread.
    const QImage image = plot->grab(QRect(QPoint(0, 0), QSize(-1, -1))).toImage();
    // Only the newest save speaks in the window: an older one may end later.
    const int save = ++export_count;
    QPointer<graph_panel> guard(this);
    return QtConcurrent::run(QThreadPool::globalInstance(), [image, path] { return write_png(image, path); })
        .then([path, guard, save](const QString& reason) {
            // A path is the user's text: quoted as every outside text is.
            const std::string where = sorvik::common::string::clip(path.toStdString());
            if (reason.isEmpty()) {
                SORVIK_LOG_INFO("saving png at {} is finished with success", where);
            } else {
                SORVIK_LOG_WARNING("failed to save png at {}: {}", where, reason.toStdString());
            }
            // Told in the window; the panel may be gone by now.
            QMetaObject::invokeMethod(
                qApp,
                [guard, path, reason, save] {
                    if (guard && guard->export_count == save) {
                        guard->show_export_result(path, reason);
                    }
                },
                Qt::QueuedConnection);
            return reason.isEmpty();
        });
}

void graph_panel::show_export_result(const QString& path, const QString& reason) {
    if (reason.isEmpty()) {
        export_label->clear();
        export_label->setVisible(false);
        return;
    }
    export_label->setText(tr("Could not save the graph to %1: %2").arg(QDir::toNativeSeparators(path), reason));
    style_export_label();
    export_label->setVisible(true);
}

void graph_panel::style_export_label() {
    // The theme's error colour for the palette now in use: taken again when the
    // palette changes, so the text stays readable after a switch of theme.
    const QColor c = theme->error_text(palette());
    export_label->setStyleSheet(QStringLiteral("color: %1;").arg(c.name()));
}

}  // namespace sorvik::view::ui
