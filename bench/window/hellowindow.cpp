// The peer of the start-up benchmark: the smallest Qt widgets program that
// shows a window, built with the same toolchain and Qt.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Привет"));
    label.resize(740, 360);
    label.show();
    return QApplication::exec();
}
