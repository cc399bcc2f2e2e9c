#pragma once
// Why a data file the program reads (the configuration, the clients file, the
// theme) gave no document, in the words the window says it with.

#include <QMetaType>
#include <QString>
#include <QStringList>

namespace sorvik::common::json {
struct read_failure;
}

namespace sorvik::view::core {

struct file_fault {
    enum class kind {
        none,
        unreadable,  // detail: the system's reason ("Permission denied")
        empty,
        cut,      // ends inside a value
        invalid,  // detail: where ("line 3, column 5")
        too_deep,
    };
    kind what = kind::none;
    QString detail;

    static file_fault from(const sorvik::common::json::read_failure& failure);
    // "it ends inside a value, cut short as by a full disk or a crash"; empty for none.
    QString words() const;
};

// What the clients file did that the window says: a file that gave no
// document at start, and saves that stop or start again to reach the file.
struct clients_file_notice {
    // others_added: a save found addresses that another copy of the program or
    // an edit of the file put there; kept, and dialled at the next start.
    enum class kind { unreadable, not_kept, kept_again, others_added };
    kind what = kind::unreadable;
    QString file;
    bool primary = true;    // the file that saves write, not the other data folder's
    file_fault fault;       // unreadable: why
    QString reason;         // not_kept: why
    QString address;        // not_kept for an Ostrel added by hand: its address
    QStringList addresses;  // others_added: those addresses
};

}  // namespace sorvik::view::core

Q_DECLARE_METATYPE(sorvik::view::core::clients_file_notice)
