// mliftgui-shots OUTDIR: renders the main window and each dialog into PNG files for the manual. Runs on
// whatever settings MLIFT_HOME holds (scripts/gui-screenshots.sh prepares a lab for it).

#include "gui/TDlgConfigDirs.hpp"
#include "gui/TDlgOpenFWFile.hpp"
#include "gui/TFormMain.hpp"
#include "gui/TFormModifyInstrument.hpp"
#include "gui/TQtUI.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWFilesInfo.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

namespace {

QString g_OutDir;

void Settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QTest::qWait(30);
    }
}

bool Save(QWidget* w, const QString& name) {
    Settle();
    const QString file = QDir(g_OutDir).filePath(name + QStringLiteral(".png"));
    const bool ok = w->grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.toLocal8Bit().constData());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mliftgui-shots OUTDIR\n");
        return 64;
    }
    g_OutDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_OutDir);
    TQtUIInstaller ui;
    bool ok = true;

    TFormMain form;
    form.show();
    form.TreeViewMain->setCurrentItem(form.TreeViewMain->topLevelItem(0));
    ok = Save(&form, QStringLiteral("main-window")) && ok;
    if (QTreeWidgetItem* root = form.TreeViewMain->topLevelItem(0); root != nullptr && root->childCount() > 0) {
        form.TreeViewMain->setCurrentItem(root->child(0));
        ok = Save(&form, QStringLiteral("main-instrument")) && ok;
    }

    {
        TFormModifyInstrument dialog(&form, TFormModifyInstrument::kModeAdd);
        dialog.show();
        ok = Save(&dialog, QStringLiteral("dialog-add-instrument")) && ok;
    }
    {
        TDlgConfigDirs dialog(&form);
        dialog.show();
        ok = Save(&dialog, QStringLiteral("dialog-directories")) && ok;
    }
    {
        std::string dir;
        ZelFWConfig::Instance()->GetFWFilesPath(dir);
        ZelFWFilesInfo catalogue(dir);
        TDlgOpenFWFile dialog(&form, QStringLiteral("K7730A"), QStringLiteral("LC"), fwsMain, fwtModule, &catalogue);
        dialog.show();
        ok = Save(&dialog, QStringLiteral("dialog-firmware-file")) && ok;
    }
    form.close();
    return ok ? 0 : 1;
}
