// MliftGUI: the operator program.

#include "gui/TFormMain.hpp"
#include "gui/TQtUI.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <QApplication>
#include <QMessageBox>
#include <TarvoVersion.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

// Returns 0 for the two text options, 1 when the window fails to initialise or an exception
// arrives here, and otherwise the event loop's exit code.
int main(int argc, char** argv) {
    // Answered before the window system is reached, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        // The arguments are taken in order, so the first of these options decides, wherever it
        // stands among Qt's own.
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("%s\n", TarvoVersionLine("MliftGUI", ZelFWProductVersion()).c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: MliftGUI [Qt options]\n"
                        "The operator program: connects to the configured instruments, shows their modules\n"
                        "and firmware revisions and runs firmware updates.\n\n"
                        "Options:\n"
                        "  -h, --help     this text\n"
                        "  -V, --version  the product and package version\n\n"
                        "Files: Mlift.ini in $XDG_CONFIG_HOME/mlift/ (~/.config/mlift/), the report, its\n"
                        "history and Tarvo.log in $XDG_STATE_HOME/mlift/ (~/.local/state/mlift/); all in\n"
                        "$MLIFT_HOME when set, or in ~/.local/share/mlift/ when that exists.\n"
                        "The help document Mlift_Aurelon.pdf is opened from the Help menu.\n");
            return 0;
        }
    }
    // Made outside the try block so that it still exists when a handler below opens its message
    // box; the form and the installer are already gone by then.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Modulift"));
    try {
        // Declared before the form, so the library has its dialogs and dispatcher while the form
        // is constructed and until it is destroyed.
        TQtUIInstaller ui;
        TFormMain form;
        // A failed initialisation ends the program before the window is shown.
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
