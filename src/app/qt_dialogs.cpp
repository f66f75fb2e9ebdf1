/*
 * Shows modal message boxes and a folder chooser and turns the user's click into plain C++ values.
 * Each dialog method wraps its work in on_ui_thread, so the box is built, run and read on the
 * application's thread while a caller on another thread blocks until it closes. Boxes with
 * standard buttons and no extras go through message(); those with custom labels or details build
 * their own box.
 */
#include "app/qt_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

namespace dorvane::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs f on the UI thread and returns its result; directly when already there.
template <class F>
auto on_ui_thread(F f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to the thread that makes it would deadlock, so the UI thread runs f
    // directly.
    if (!app || QThread::currentThread() == app->thread()) return f();
    // f needs a result that can be default-constructed and assigned; a void f does not compile
    // here, which is why the lambdas of the show_ methods return exec()'s value.
    decltype(f()) result{};
    // The captures by reference hold because this frame stays alive until the call returns. A UI
    // thread that is itself waiting for this caller would never run f, and both would hang.
    QMetaObject::invokeMethod(
        app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

int message(QWidget* parent, QMessageBox::Icon icon, const std::string& title, const std::string& text,
            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, qs(title), qs(text), buttons, parent);
    box.setDefaultButton(default_button);
    // With standard buttons exec() returns the value of the pressed one, so callers compare it
    // with QMessageBox::Yes and the like.
    return box.exec();
}

}  // namespace

void QtDialogs::show_info(const std::string& title, const std::string& text) {
    on_ui_thread(
        [&] { return message(parent_, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok); });
}

void QtDialogs::show_warning(const std::string& title, const std::string& text) {
    on_ui_thread([&] { return message(parent_, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok); });
}

void QtDialogs::show_error(const std::string& title, const std::string& text) {
    on_ui_thread(
        [&] { return message(parent_, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok); });
}

// Enter answers true, as Yes is the default; Escape presses No, the only button with a negative
// role, and gives false.
bool QtDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    return on_ui_thread([&] {
        return message(parent_, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes) == QMessageBox::Yes;
    });
}

Dialogs::Answer QtDialogs::ask_yes_no_cancel(const std::string& title, const std::string& text) {
    return on_ui_thread([&] {
        // Closing the box without a button gives its escape button, Cancel.
        switch (message(parent_, QMessageBox::Question, title, text,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel)) {
            case QMessageBox::Yes:
                return Answer::Yes;
            case QMessageBox::No:
                return Answer::No;
            default:
                return Answer::Cancel;
        }
    });
}

std::optional<std::size_t> QtDialogs::ask_choice(const std::string& title, const std::string& text,
                                                 const std::vector<std::string>& buttons, std::size_t default_button) {
    return on_ui_thread([&]() -> std::optional<std::size_t> {
        QMessageBox box(QMessageBox::Question, qs(title), qs(text), QMessageBox::NoButton, parent_);
        // Kept in the order of the labels: Qt may place the buttons by role and platform, so the
        // position on screen says nothing about the index.
        std::vector<QAbstractButton*> made;
        for (const std::string& label : buttons) {
            // A "Cancel" button is what Escape and the close button press;
            // without one they give no answer and the box stays.
            const bool cancel = label == "Cancel";
            QPushButton* b = box.addButton(qs(label), cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
            if (cancel) box.setEscapeButton(b);
            made.push_back(b);
        }
        // An index past the last label sets no default and leaves the choice to Qt. The cast holds
        // because only QPushButtons go into made.
        if (default_button < made.size()) box.setDefaultButton(static_cast<QPushButton*>(made[default_button]));
        box.exec();
        // For the labels "Log Out" and "Cancel", a click on the first gives 0 and Escape gives 1.
        // The box owns its buttons, so the pointers are compared before it is destroyed.
        for (std::size_t i = 0; i < made.size(); ++i)
            if (box.clickedButton() == made[i]) return i;
        return std::nullopt;
    });
}

void QtDialogs::show_warning_details(const std::string& title, const std::string& text, const std::string& details) {
    on_ui_thread([&] {
        QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Ok, parent_);
        if (!details.empty()) box.setDetailedText(qs(details));
        return box.exec();
    });
}

std::optional<std::string> QtDialogs::choose_folder() {
    return on_ui_thread([&]() -> std::optional<std::string> {
        const QString dir = QFileDialog::getExistingDirectory(parent_);
        // A cancelled chooser returns an empty string, told to the caller as no answer.
        if (dir.isEmpty()) return std::nullopt;
        return dir.toStdString();
    });
}

}  // namespace dorvane::app
