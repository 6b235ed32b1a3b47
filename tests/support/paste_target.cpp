// A paste target for the desktop tests: one window with a line edit that holds the
// keyboard focus. Every change of the text is written (whole, replaced atomically)
// to the file named by the first argument; "<file>.ready" appears once the line
// edit has the focus of an active window.

#include <QApplication>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

void write_file(const QString& path, const QByteArray& bytes) {
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(bytes);
        f.commit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    write_file(out, {});

    QWidget window;
    window.setWindowTitle("sotto paste target");
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit(&window);
    layout->addWidget(edit);
    window.resize(480, 80);
    QObject::connect(edit, &QLineEdit::textChanged, [&](const QString& text) { write_file(out, text.toUtf8()); });
    window.show();
    window.activateWindow();
    edit->setFocus();

    bool ready = false;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!window.isActiveWindow()) window.activateWindow();
        if (!ready && window.isActiveWindow() && edit->hasFocus()) {
            ready = true;
            write_file(out + ".ready", "ready");
        }
    });
    check.start(20);
    return app.exec();
}
