// mliftgui-shots OUTDIR [SCENARIO]: renders the main window and each dialog into PNG files for the
// manual. With a scenario it starts the simulated lab, connects every instrument and runs an update, so
// the pictures show what an operator sees. Runs on the settings MLIFT_HOME holds
// (scripts/gui-screenshots.sh prepares them).

#include "gui/TDlgConfigDirs.hpp"
#include "gui/TDlgDLResults.hpp"
#include "gui/TDlgInstruction.hpp"
#include "gui/TDlgOpenFWFile.hpp"
#include "gui/TFormMain.hpp"
#include "gui/TFormModifyInstrument.hpp"
#include "gui/TInstrumentTree.hpp"
#include "gui/TQtUI.hpp"
#include "gui/TUpdateListView.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWFilesInfo.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <functional>

namespace {

QString g_OutDir;
bool g_Ok = true;

// A part of the window by its object name; the tool drives the window as an operator would.
template <class T = QWidget> T* Part(const QObject& window, const char* name) {
    T* part = window.findChild<T*>(QLatin1String(name));
    if (part == nullptr) {
        qFatal("the window has no %s named \"%s\"", T::staticMetaObject.className(), name);
    }
    return part;
}
QAction* Action(const QObject& window, const char* name) {
    return Part<QAction>(window, name);
}

void Settle(int rounds = 10) {
    for (int i = 0; i < rounds; ++i) {
        QApplication::processEvents();
        QTest::qWait(30);
    }
}

void Save(QWidget* w, const QString& name) {
    Settle();
    const QString file = QDir(g_OutDir).filePath(name + QStringLiteral(".png"));
    const bool ok = w->grab().save(file);
    g_Ok = g_Ok && ok;
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.toLocal8Bit().constData());
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
    QDeadlineTimer deadline(seconds * 1000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(20);
    }
    return true;
}

// Closes message boxes (the firmware warnings of a connection) so that the run goes on unattended.
void CloseBoxesFromNowOn() {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::printf("box: %s\n", box->text().toLocal8Bit().constData());
            box->accept();
        }
    });
    timer->start(50);
}

// Whether a row of the update list shows that phase in its progress column.
bool RowShows(TFormMain& form, const QString& phase) {
    auto* list = Part<QTableWidget>(form, "StringGridUpgradeModules");
    for (int r = 0; r < list->rowCount(); ++r) {
        const QTableWidgetItem* cell = list->item(r, TUpdateListView::kColProgress);
        if (cell != nullptr && cell->text().startsWith(phase)) {
            return true;
        }
    }
    return false;
}

QTreeWidgetItem* Node(TFormMain& form, const QString& instrument, const QString& module = {}) {
    return Part<TInstrumentTree>(form, "TreeViewMain")->FindModuleNode(module, instrument);
}

// The revision history of a module that sends its list late: the page while it waits, and filled.
void ShootRevisionHistory(TFormMain& form, tarvo::sim::SimProcess* sim) {
    auto* pages = Part<QTabWidget>(form, "PageControlModule");
    pages->setCurrentIndex(0);
    if (sim != nullptr) {
        sim->ControlOk("lab-lc1 diagdelay DE10000001 3000");
    }
    pages->setCurrentWidget(Part<QWidget>(form, "TabSheetMoreInfo"));
    if (sim != nullptr) {
        Save(&form, QStringLiteral("main-revision-history-busy"));
    }
    WaitUntil([&] { return Part<QTableWidget>(form, "StringGridRevHistory")->rowCount() > 0; }, 40);
    Save(&form, QStringLiteral("main-revision-history"));
    if (sim != nullptr) {
        sim->ControlOk("lab-lc1 diagdelay DE10000001 0");
    }
}

// A few instructions and their replies, and one that waits for a slow reply.
void ShootInstructionDialog(TFormMain& form, tarvo::sim::SimProcess* sim) {
    TDlgInstruction dialog(&form, form.Operator(), {"lab-lc1", "K7730A:DE10000001"});
    dialog.show();
    for (const char* instruction : {"REV?", "TRGT?", "NOSUCH?"}) {
        dialog.EditInstruction()->setText(QString::fromLatin1(instruction));
        dialog.SendInstruction();
        WaitUntil([&] { return !dialog.IsWaiting(); }, 40);
    }
    Save(&dialog, QStringLiteral("dialog-instruction"));
    if (sim != nullptr) {
        sim->ControlOk("lab-lc1 replydelay DE10000001 3000");
        dialog.EditInstruction()->setText(QStringLiteral("~BID?"));
        dialog.SendInstruction();
        Save(&dialog, QStringLiteral("dialog-instruction-waiting"));
        WaitUntil([&] { return !dialog.IsWaiting(); }, 40);
        sim->ControlOk("lab-lc1 replydelay DE10000001 0");
    }
}

// The report pane under the window, after the update wrote its lines.
void ShootReportPane(TFormMain& form) {
    QAction* show = Action(form, "ActionShowReport");
    show->trigger();
    Settle(40); // the pane looks at the file twice a second
    Save(&form, QStringLiteral("main-report-pane"));
    show->trigger();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: mliftgui-shots OUTDIR [SCENARIO]\n");
        return 64;
    }
    g_OutDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_OutDir);
    std::unique_ptr<tarvo::sim::SimProcess> sim;
    if (argc == 3) {
        std::string error;
        sim = tarvo::sim::SimProcess::Start(argv[2], error);
        if (!sim) {
            std::fprintf(stderr, "mliftgui-shots: the simulated lab did not start: %s\n", error.c_str());
            return 1;
        }
        sim->ExportEnvironment();
    }
    TQtUIInstaller ui;
    CloseBoxesFromNowOn();

    TFormMain form;
    form.show();
    Settle();
    if (sim) {
        Action(form, "ActionSupportTessaro")->trigger();
        Part<TInstrumentTree>(form, "TreeViewMain")
            ->setCurrentItem(Part<TInstrumentTree>(form, "TreeViewMain")->topLevelItem(0));
        Action(form, "ActionConnect")->trigger();
        WaitUntil([&] { return Node(form, "lab-lc1") != nullptr && Node(form, "lab-lc1")->childCount() > 0; },
                  60);
    }
    Part<TInstrumentTree>(form, "TreeViewMain")
        ->setCurrentItem(Part<TInstrumentTree>(form, "TreeViewMain")->topLevelItem(0));
    Save(&form, QStringLiteral("main-window"));
    if (QTreeWidgetItem* lab = Node(form, "lab-lc1")) {
        Part<TInstrumentTree>(form, "TreeViewMain")->setCurrentItem(lab);
        Save(&form, QStringLiteral("main-instrument"));
    }
    if (QTreeWidgetItem* module = Node(form, "lab-lc1", "K7730A:DE10000001")) {
        Part<TInstrumentTree>(form, "TreeViewMain")->setCurrentItem(module);
        Part<QTabWidget>(form, "PageControlModule")->setCurrentIndex(0);
        Save(&form, QStringLiteral("main-module"));
        ShootRevisionHistory(form, sim.get());
        ShootInstructionDialog(form, sim.get());
        {
            QMessageBox box(&form);
            TFormMain::PrepareConvertQuestion(box, QStringLiteral("K7730A:DE10000001"),
                                              QStringLiteral("K7731A"));
            box.show();
            Save(&box, QStringLiteral("dialog-convert"));
        }
        // The CAN slave that waits in its boot system, selected on its own: the file it is loaded with.
        // It is unselected again, so that selecting the instrument below selects everything.
        if (QTreeWidgetItem* boot = Node(form, "lab-lc1", "G4214A:CS20000003")) {
            Part<TInstrumentTree>(form, "TreeViewMain")->setCurrentItem(boot);
            Action(form, "ActionToggleUpdate")->trigger();
            Part<QTabWidget>(form, "PageControlModule")->setCurrentIndex(1);
            Save(&form, QStringLiteral("main-boot-module"));
            Action(form, "ActionToggleUpdate")->trigger();
        }
        // Select the whole instrument; the module's page shows the proposed files.
        Part<TInstrumentTree>(form, "TreeViewMain")->setCurrentItem(Node(form, "lab-lc1"));
        Action(form, "ActionToggleUpdate")->trigger();
        Part<TInstrumentTree>(form, "TreeViewMain")
            ->setCurrentItem(Node(form, "lab-lc1", "K7730A:DE10000001"));
        Part<QTabWidget>(form, "PageControlModule")->setCurrentIndex(1);
        Save(&form, QStringLiteral("main-update-information"));
        Part<QTabWidget>(form, "PageControlModule")->setCurrentIndex(0);
        Part<TInstrumentTree>(form, "TreeViewMain")
            ->setCurrentItem(Part<TInstrumentTree>(form, "TreeViewMain")->topLevelItem(0));

        bool summarised = false;
        form.OnSummaryShown = [&](TDlgDLResults& dialog) {
            dialog.show();
            Save(&dialog, QStringLiteral("dialog-summary"));
            summarised = true;
        };
        Action(form, "ActionRunUpgrade")->trigger();
        // A module on its way into its resident system: its row and the status bar count down its wait.
        WaitUntil([&] { return RowShows(form, QStringLiteral("Waiting for return")) || summarised; }, 300);
        Save(&form, QStringLiteral("main-update-waiting"));
        // Then main firmware going out: rows with their phase and percent beside rows that are done.
        WaitUntil(
            [&] {
                const bool downloading =
                    RowShows(form, QStringLiteral("Sending")) || RowShows(form, QStringLiteral("Flashing"));
                return (downloading && !RowShows(form, QStringLiteral("Waiting for return"))) || summarised;
            },
            300);
        Save(&form, QStringLiteral("main-updating"));
        WaitUntil([&] { return summarised; }, 600);
        WaitUntil([&] { return !form.IsUpdating(); }, 60);
        for (const TSummaryRow& row : form.LastSummary()) {
            std::printf("summary: %s %s %s %s -> %s %s\n", row.Module.c_str(), row.System.c_str(),
                        row.Result.c_str(), row.OldRev.c_str(), row.NewRev.c_str(), row.Message.c_str());
        }
        Settle(30);
        ShootReportPane(form);
    }

    {
        // A summary with rows that failed, made up for the manual: each reason is written out below the
        // table and wrapped, however long the file's path.
        std::string dir;
        ZelFWConfig::Instance()->GetFWFilesPath(dir);
        const QString file = QString::fromStdString(dir) + QStringLiteral("K1365C_LC_main_C.01.01.fw");
        const std::vector<TDLResultRow> rows{
            {"K7730A:DE10000001", "Main", "SUCCEEDED", "A.06.02", "A.06.03", ""},
            {"K1311B:DE10000002", "Main", "FAILED", "B.02.10", "",
             "instrument lab-lc1, module K1311B:DE10000002: Transfer to resident system timed out"},
            {"K1365C:DE10000003", "Main", "FAILED", "C.01.00", "",
             "instrument lab-lc1, module K1365C:DE10000003, file " + file +
                 ": the download did not complete"}};
        TDlgDLResults dialog(&form, QString::fromStdString(form.Operator().GetReportFile()), rows);
        dialog.show();
        Save(&dialog, QStringLiteral("dialog-summary-failed"));
    }
    {
        TFormModifyInstrument dialog(&form, TFormModifyInstrument::kModeAdd);
        dialog.show();
        dialog.ComboName()->setCurrentText(QStringLiteral("lab-ms4"));
        dialog.ComboAddress()->setCurrentText(QStringLiteral("192.168.10.44"));
        Save(&dialog, QStringLiteral("dialog-add-instrument"));
    }
    {
        TDlgConfigDirs dialog(&form);
        dialog.show();
        Save(&dialog, QStringLiteral("dialog-directories"));
    }
    {
        std::string dir;
        ZelFWConfig::Instance()->GetFWFilesPath(dir);
        ZelFWFilesInfo catalogue(dir);
        TDlgOpenFWFile dialog(&form, QStringLiteral("K7730A"), QStringLiteral("LC"), fwsMain, fwtModule,
                              &catalogue);
        dialog.show();
        Settle(40); // the directory tree loads in the background
        Save(&dialog, QStringLiteral("dialog-firmware-file"));
    }
    form.close();
    if (sim) {
        sim->Stop();
    }
    return g_Ok ? 0 : 1;
}
