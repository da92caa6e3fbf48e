#include <QApplication>
#include <QLabel>

// Placeholder start-up until the main frame exists.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Valkyn"));
    label.resize(320, 120);
    label.show();
    return QApplication::exec();
}
