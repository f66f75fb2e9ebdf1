/*
 * Turns each dialog call into a blocking Qt dialog and its outcome into a plain value. The methods
 * pass their work to on_ui_thread(), which picks the thread, and the message boxes among them are
 * built and run by message(). The parent pointer is read inside that work, so on the UI thread,
 * and a window destroyed by then leaves the box without a parent.
 */
#include "app/qt_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>

namespace dorvane::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs f on the UI thread and returns its result; directly when already there.
template <class F>
auto on_ui_thread(F f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to the current thread would deadlock, hence the direct call.
    if (!app || QThread::currentThread() == app->thread()) return f();
    // Needs a result type that is not void and has a default value, so the show methods' lambdas
    // return the button too.
    decltype(f()) result{};
    // The lambda may refer to locals because this call returns only after it has run. The UI
    // thread must not be waiting for the caller meanwhile, or neither goes on.
    QMetaObject::invokeMethod(
        app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

int message(QWidget* parent, QMessageBox::Icon icon, const std::string& title, const std::string& text,
            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, qs(title), qs(text), buttons, parent);
    box.setDefaultButton(default_button);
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

bool QtDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    return on_ui_thread([&] {
        // Closing the box without a button counts as No, so the result is false.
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

std::optional<std::string> QtDialogs::choose_folder() {
    return on_ui_thread([&]() -> std::optional<std::string> {
        const QString dir = QFileDialog::getExistingDirectory(parent_);
        // The chooser returns an empty path when the user cancels.
        if (dir.isEmpty()) return std::nullopt;
        return dir.toStdString();
    });
}

}  // namespace dorvane::app
