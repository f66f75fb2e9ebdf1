// The yardstick of the start-up benchmark: a bare Qt 6 Widgets window of the
// window's default size, which reports its first paint as the application's
// probe does ("FIRST_PAINT <steady-clock ns>" on standard error) and quits
// two seconds later. With the argument "text" it shows one line of text in
// a label: a window without any text never loads a font, which is the
// largest part of any real window's first paint.
//
//   bench_app_bare_window [text]
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

class Probe final : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::Paint || painted) return false;
        painted = true;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::fprintf(stderr, "FIRST_PAINT %lld\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stderr);
        QTimer::singleShot(2000, qApp, &QCoreApplication::quit);
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1050, 780);
    if (argc > 1 && std::strcmp(argv[1], "text") == 0) {
        auto* label = new QLabel(QStringLiteral("Watcher running, WhatsApp session connected."), &window);
        label->move(20, 20);
    }
    Probe probe;
    window.installEventFilter(&probe);
    window.show();
    return QApplication::exec();
}
