// MliftGUI: the operator program.

#include "gui/TFormMain.hpp"
#include "gui/TQtUI.hpp"

#include <QApplication>
#include <QMessageBox>
#include <exception>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Modulift"));
    try {
        TQtUIInstaller ui;
        TFormMain form;
        if (ZelFWFailed(form.GetInitResult())) {
            return 1;
        }
        form.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("Modulift"), QString::fromUtf8(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("Modulift"), QString());
    }
    return 1;
}
