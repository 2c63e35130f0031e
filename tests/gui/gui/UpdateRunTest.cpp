// The main window against a simulated instrument: connect, the tree and the panes show the simulated
// revisions, select, a full update with progress and summary, a cancelled update, and a lost connection.

#include "GuiTestSupport.hpp"
#include "gui/TDlgDLResults.hpp"
#include "gui/TFormMain.hpp"
#include "gui/TInstrumentTree.hpp"
#include "gui/TQtUI.hpp"
#include "gui/TUpdateListView.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWReporter.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

// One LAN instrument: a module that runs its main system and one whose mode is 3 (other transfer
// command), both with resident and main firmware.
const char* kScenario = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000001", "target": "LC",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"},
        "historyMain": [[1577836800, "A.05.00"], [1640995200, "A.06.02"]], "boardInfo": "main board rev C"},
       {"name": "K1311B", "serial": "DE10000002", "target": "LC", "mode": 3,
        "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}}
     ],
     "timings": {"transferMs": 300, "flashBytesPerSecond": 400000}}
  ]
})";

QTreeWidgetItem* InstrumentNode(TFormMain& form) {
    return guitest::Tree(form)->topLevelItem(0)->child(0);
}

// What the update list's progress column says of each row, top to bottom.
QStringList RowPhases(TFormMain& form) {
    QTableWidget* list = guitest::Grid(form, "StringGridUpgradeModules");
    QStringList texts;
    for (int r = 0; r < list->rowCount(); ++r) {
        texts << list->item(r, TUpdateListView::kColProgress)->text();
    }
    return texts;
}

// The phase of a progress text without its figures: "Flashing 45%" is "Flashing".
QString PhaseWord(const QString& text) {
    static const QRegularExpression figures(QStringLiteral("[ ,]+[0-9].*$"));
    return QString(text).remove(figures);
}

QStringList Children(QTreeWidgetItem* node) {
    QStringList texts;
    for (int i = 0; i < node->childCount(); ++i) {
        texts << node->child(i)->text(0);
    }
    return texts;
}

} // namespace

class UpdateRunTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const std::string home = guitest::MakeHome();
        std::string error;
        m_Sim = guitest::StartLab(kScenario, error);
        QVERIFY2(m_Sim != nullptr, error.c_str());
        QVERIFY(testrig::MakeLabFirmware(home + "lab.json", home + "firmware"));
        // Modules of this lab come back from a transfer within seconds, also on a loaded machine: 60 s for
        // their return keeps the case of one that never does short.
        guitest::WriteSettings("[Instruments]\nlab=127.0.0.2\n[General]\nTransferReturnS=60\nFwFilesPath=" +
                               home + "firmware/\n[History]\n[Window]\n");
        m_UI = std::make_unique<TQtUIInstaller>();
        m_Form = std::make_unique<TFormMain>();
        QCOMPARE(m_Form->GetInitResult(), 0);
        m_Form->show();
    }

    void cleanupTestCase() {
        if (m_Form) {
            m_Form->close();
        }
        m_Form.reset();
        m_UI.reset();
        if (m_Sim) {
            m_Sim->Stop();
        }
    }

    void connectShowsTheSimulatedModules() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        QVERIFY(guitest::Action(form, "ActionConnect")->isEnabled());
        guitest::ModalHand hand;
        guitest::Action(form, "ActionConnect")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 2; }, 30));
        QCOMPARE(Children(InstrumentNode(form)), QStringList({"K7730A:DE10000001", "K1311B:DE10000002"}));
        QCOMPARE(TInstrumentTree::NodeImageIndex(InstrumentNode(form)), 2);
        QVERIFY(guitest::Action(form, "ActionDisconnect")->isEnabled());
        QVERIFY(!guitest::Action(form, "ActionConnect")->isEnabled());
        // The instrument pane lists the modules with their revisions.
        QVERIFY(guitest::Grid(form, "StringGridInstrumentModules")->isVisible());
        QCOMPARE(guitest::Grid(form, "StringGridInstrumentModules")->rowCount(), 2);
        QCOMPARE(guitest::Grid(form, "StringGridInstrumentModules")->item(0, 1)->text(),
                 QStringLiteral("A.06.02"));
        // The module pane shows both systems.
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        QCOMPARE(guitest::Part<QLineEdit>(form, "EditMainRev")->text(), QStringLiteral("A.06.02"));
        QCOMPARE(guitest::Part<QLineEdit>(form, "EditMainBuild")->text(), QStringLiteral("0412"));
        QCOMPARE(guitest::Part<QLineEdit>(form, "EditResidentRev")->text(), QStringLiteral("A.02.01"));
        QVERIFY(guitest::Tree(form)->currentItem()->toolTip(0).startsWith(
            "Main: A.06.02 0412\nResident: A.02.01"));
        // The revision history page asks the module for its list and its board text.
        guitest::Part<QTabWidget>(form, "PageControlModule")
            ->setCurrentWidget(guitest::Part<QWidget>(form, "TabSheetMoreInfo"));
        // It comes while the window goes on.
        QVERIFY(guitest::WaitUntil(
            [&] { return guitest::Grid(form, "StringGridRevHistory")->rowCount() == 2; }, 40));
        QCOMPARE(guitest::Grid(form, "StringGridRevHistory")->item(1, 1)->text(), QStringLiteral("A.06.02"));
        QVERIFY(!guitest::Grid(form, "StringGridRevHistory")->item(0, 0)->text().isEmpty());
        QCOMPARE(guitest::Part<QPlainTextEdit>(form, "MemoBoardInfo")->toPlainText(),
                 QStringLiteral("main board rev C"));
        guitest::Part<QTabWidget>(form, "PageControlModule")->setCurrentIndex(0);
        // Control-module support cannot change while an instrument is connected.
        guitest::Action(form, "ActionSupportTessaro")->trigger();
        QVERIFY(!guitest::Action(form, "ActionSupportTessaro")->isChecked());
        QVERIFY(guitest::WaitUntil([&] { return !hand.Boxes().isEmpty(); }, 5));
        QCOMPARE(hand.Boxes().back(),
                 QStringLiteral("This option can only be changed\nas long as no instrument is connected."));
    }

    void fullUpdateMovesForwardAndEndsInTheSummary() {
        TFormMain& form = *m_Form;
        QVERIFY(InstrumentNode(form)->childCount() == 2);
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QCOMPARE(TInstrumentTree::NodeImageIndex(InstrumentNode(form)), 3);
        QCOMPARE(TInstrumentTree::NodeImageIndex(InstrumentNode(form)->child(0)), 5);
        QVERIFY(guitest::Part<QWidget>(form, "PanelUpdate")->isVisible());
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 4);
        QVERIFY(guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        // At the window's designed size the list gets its full height beside the module's details.
        QCOMPARE(form.size(), QSize(680, 580));
        QCOMPARE(guitest::Part<QWidget>(form, "PanelUpdate")->height(), 180);

        std::vector<std::vector<QString>> summary;
        form.OnSummaryShown = [&](TDlgDLResults& dialog) {
            QTableWidget* g = dialog.Grid();
            for (int r = 0; r < g->rowCount(); ++r) {
                summary.push_back({g->item(r, 0)->text(), g->item(r, 1)->text(), g->item(r, 2)->text(),
                                   g->item(r, 3)->text(), g->item(r, 4)->text()});
            }
        };
        {
            // Another update holds the report: the run is refused with the cause before anything is
            // sent.
            ZelFWReporter::Instance()->CloseReportFile();
            const std::string report = ZelFWReporter::Instance()->GetReportFName();
            const int holder = ::open(report.c_str(), O_RDWR | O_CLOEXEC);
            QVERIFY(holder >= 0);
            QCOMPARE(::flock(holder, LOCK_EX), 0);
            guitest::ModalHand refused;
            guitest::Action(form, "ActionRunUpgrade")->trigger();
            ::close(holder);
            QVERIFY(!form.IsUpdating());
            QCOMPARE(refused.Boxes().size(), 1);
            QVERIFY2(refused.Boxes().value(0).startsWith(
                         "The update cannot start without its report: report " +
                         QString::fromStdString(report) + ": locked by another program"),
                     qPrintable(refused.Boxes().value(0)));
        }
        QStringList systems;
        for (int r = 0; r < guitest::Grid(form, "StringGridUpgradeModules")->rowCount(); ++r) {
            systems << guitest::Grid(form, "StringGridUpgradeModules")->item(r, 1)->text();
        }
        guitest::ModalHand hand;
        guitest::Action(form, "ActionRunUpgrade")->trigger();
        QVERIFY(form.IsUpdating());
        QVERIFY(!guitest::Action(form, "ActionConnect")->isEnabled());
        QVERIFY(guitest::Action(form, "ActionCancelUpgrade")->isEnabled());
        QVERIFY(!guitest::Part<QWidget>(form, "TreeViewMain")->isEnabled());
        int last = 0;
        bool backwards = false;
        bool seen = false;
        // Each row's phases in the order they were shown, and what the texts with figures looked like.
        std::vector<QStringList> phases(4);
        QStringList downloadTexts;
        QStringList waitStatus;
        // While the modules return to main after the last download nothing can be cancelled any more.
        bool cancelGreyWhileUpdating = false;
        QVERIFY(guitest::WaitUntil(
            [&] {
                if (guitest::Part<QProgressBar>(form, "ProgressBarOverall")->isVisible()) {
                    seen = true;
                    backwards =
                        backwards || guitest::Part<QProgressBar>(form, "ProgressBarOverall")->value() < last;
                    last = guitest::Part<QProgressBar>(form, "ProgressBarOverall")->value();
                }
                cancelGreyWhileUpdating =
                    cancelGreyWhileUpdating ||
                    (form.IsUpdating() && !guitest::Action(form, "ActionCancelUpgrade")->isEnabled());
                const QStringList texts = RowPhases(form);
                for (int r = 0; r < texts.size() && r < 4 && summary.empty(); ++r) {
                    const QString word = PhaseWord(texts[r]);
                    if (phases[r].isEmpty() || phases[r].back() != word) {
                        phases[r] << word;
                    }
                    if (texts[r].endsWith('%')) {
                        downloadTexts << texts[r];
                    }
                }
                const QString status = guitest::Part<QLabel>(form, "StatusPanel0")->text();
                if (status.contains("Waiting for")) {
                    waitStatus << status;
                }
                return !summary.empty();
            },
            300));
        QVERIFY(seen);
        QVERIFY(!backwards);
        // The bar's end is the summary's: while the modules still came back and were read, it was short.
        QVERIFY2(last < 100, qPrintable(QString::number(last)));
        QVERIFY(cancelGreyWhileUpdating);
        // Every row was queued first and showed only phases of a download; the downloads showed their
        // percent, a main row's module was seen on its way between its systems, and the status bar said so.
        const QStringList order{"Queued",       "Waiting for return", "Sending", "Flashing",
                                "Transferring", "Verifying",          "Done"};
        // A resident row is done while the run still goes on (its module's main firmware follows).
        for (std::size_t r = 0; r < phases.size(); ++r) {
            const QStringList& row = phases[r];
            QVERIFY2(!row.isEmpty() && row.front() == "Queued", qPrintable(row.join(" > ")));
            for (const QString& phase : row) {
                QVERIFY2(order.contains(phase), qPrintable(row.join(" > ")));
            }
            if (systems.value(static_cast<int>(r)) == "Resident") {
                QVERIFY2(row.contains("Done"), qPrintable(row.join(" > ")));
            }
        }
        QVERIFY(std::any_of(phases.begin(), phases.end(),
                            [](const QStringList& row) { return row.contains("Waiting for return"); }));
        QVERIFY(!downloadTexts.isEmpty());
        static const QRegularExpression percentText(
            QStringLiteral("^(Sending|Flashing|Transferring|Verifying) [0-9]{1,3}%$"));
        for (const QString& text : downloadTexts) {
            QVERIFY2(percentText.match(text).hasMatch(), qPrintable(text));
        }
        QVERIFY(!waitStatus.isEmpty());
        static const QRegularExpression waitText(QStringLiteral(
            "^ Waiting for K[0-9]{4}[AB](-R)?:DE1000000[12] to return: [0-3]:[0-5][0-9] left$"));
        QVERIFY2(waitText.match(waitStatus.front()).hasMatch(), qPrintable(waitStatus.front()));
        QVERIFY(guitest::Part<QLabel>(form, "StatusPanelElapsed")->text().isEmpty());
        QCOMPARE(summary.size(), std::size_t(4));
        for (const auto& row : summary) {
            QCOMPARE(row[2], QStringLiteral("SUCCEEDED"));
            QVERIFY2(row[3] != row[4], qPrintable(row[0] + " " + row[1] + ": " + row[3] + " -> " + row[4]));
        }
        QCOMPARE(form.windowTitle(), QStringLiteral("Modulift"));
        QVERIFY(!form.IsUpdating());
        QVERIFY(!guitest::Part<QWidget>(form, "PanelUpdate")->isVisible());
        // The rebuilt tree shows the new revisions, and every module is back in its main system.
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 2; }, 30));
        QCOMPARE(Children(InstrumentNode(form)), QStringList({"K7730A:DE10000001", "K1311B:DE10000002"}));
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        QCOMPARE(guitest::Part<QLineEdit>(form, "EditMainRev")->text(), QStringLiteral("A.06.03"));
    }

    void startingWithWhatTheModulesRunOrOlderAsksOnce() {
        TFormMain& form = *m_Form;
        // The modules run the directory's files now. An older main file for the second module is chosen
        // by hand.
        const std::string older = guitest::Home() + "K1311B-main-B.01.00.fw";
        QVERIFY(testrig::MakeModuleFirmware(
            {.Type = "K1311B", .Rev = "B.01.00", .Build = "0001", .System = "main", .Target = "LC"}, older));
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        std::string why;
        QCOMPARE(form.Operator().ChooseFile({"lab", "K1311B:DE10000002"}, TUpdateSystem::Main, older, why),
                 0);
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 3);
        QTableWidget* list = guitest::Grid(form, "StringGridUpgradeModules");
        QCOMPARE(list->item(0, TUpdateListView::kColRevision)->text(), QStringLiteral("A.06.03 (runs it)"));
        QCOMPARE(list->item(2, TUpdateListView::kColRevision)->text(),
                 QStringLiteral("B.02.11 \u2192 B.01.00 (older)"));
        {
            // One question for all of them; its default is not to update.
            guitest::ModalHand hand;
            guitest::Action(form, "ActionRunUpgrade")->trigger();
            QVERIFY(!form.IsUpdating());
            QCOMPARE(hand.Boxes().size(), 1);
            const QString box = hand.Boxes().value(0);
            QVERIFY2(box.contains("K7730A:DE10000001 (Main) already runs this revision (A.06.03).") &&
                         box.contains("K7730A:DE10000001 (Resident) already runs this revision") &&
                         box.contains("K1311B:DE10000002 (Main) runs B.02.11, which is newer than the file "
                                      "(B.01.00)."),
                     qPrintable(box));
        }
        QCOMPARE(list->rowCount(), 3);
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QCOMPARE(list->rowCount(), 0);
    }

    void cancelledUpdateEndsInTheSummary() {
        TFormMain& form = *m_Form;
        m_Sim->ControlOk("lab flashrate DE10000001 20000");
        m_Sim->ControlOk("lab flashrate DE10000002 20000");
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 2);
        std::vector<QString> results;
        form.OnSummaryShown = [&](TDlgDLResults& dialog) {
            for (int r = 0; r < dialog.Grid()->rowCount(); ++r) {
                results.push_back(dialog.Grid()->item(r, 2)->text());
            }
        };
        {
            // The module runs the files already since the first update: the run is wanted all the same.
            guitest::ModalHand again({}, QMessageBox::Yes);
            guitest::Action(form, "ActionRunUpgrade")->trigger();
        }
        QVERIFY(guitest::WaitUntil(
            [&] { return guitest::Part<QProgressBar>(form, "ProgressBarOverall")->value() > 0; }, 120));
        {
            // Closing the window asks first; "No" lets the update go on.
            guitest::ModalHand refuse({}, QMessageBox::No);
            QVERIFY(!form.close());
            QVERIFY(refuse.Boxes().value(0).startsWith("Canceling an update in progress"));
            QVERIFY(form.IsUpdating());
            QVERIFY(form.isVisible());
        }
        guitest::ModalHand hand({}, QMessageBox::Yes);
        guitest::Action(form, "ActionCancelUpgrade")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return !results.empty(); }, 300));
        QVERIFY(hand.Boxes().value(0).startsWith("Canceling an update in progress"));
        QVERIFY(std::any_of(results.begin(), results.end(),
                            [](const QString& r) { return r == "CANCELED" || r == "NOT STARTED"; }));
        QVERIFY(!form.IsUpdating());
        m_Sim->ControlOk("lab flashrate DE10000001 0");
        m_Sim->ControlOk("lab flashrate DE10000002 0");
        // The main download never started, so its selection outlives the run and the list shows it
        // again. Left there it would join the next run, switching the access point as well.
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 1);
        QCOMPARE(TInstrumentTree::NodeImageIndex(InstrumentNode(form)), 3);
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 0);
        QVERIFY(!guitest::Part<QWidget>(form, "PanelUpdate")->isVisible());
    }

    void disconnectingTakesTheRowsAndStartWithThem() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QVERIFY(guitest::Grid(form, "StringGridUpgradeModules")->rowCount() > 0);
        QVERIFY(guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        guitest::ModalHand hand;
        guitest::Action(form, "ActionDisconnect")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 0; }, 30));
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 0);
        QVERIFY(!guitest::Part<QWidget>(form, "PanelUpdate")->isVisible());
        QVERIFY(!guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        // Start pressed anyway (a shortcut that was quicker than the list) runs nothing and blames nothing.
        guitest::Action(form, "ActionRunUpgrade")->trigger();
        QVERIFY(!form.IsUpdating());
        QVERIFY2(hand.Boxes().isEmpty(), qPrintable(hand.Boxes().join(" | ")));
        guitest::Action(form, "ActionConnect")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 2; }, 30));
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 0);
        QVERIFY(!guitest::Action(form, "ActionRunUpgrade")->isEnabled());
    }

    void aModuleThatLeavesTakesItsRowsAndStartWithIt() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(1));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 2);
        QVERIFY(guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        // Sent to its resident system by hand, it stays away until power-cycled.
        QVERIFY(m_Sim->ControlOk("lab noreturn DE10000002 on"));
        QVERIFY(m_Sim->ControlOk("lab xfer DE10000002 resident"));
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 1; }, 30));
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 0);
        QVERIFY(!guitest::Part<QWidget>(form, "PanelUpdate")->isVisible());
        QVERIFY(!guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        // Back again, it is not selected: nobody chose it since it came.
        QVERIFY(m_Sim->ControlOk("lab noreturn DE10000002 off"));
        QVERIFY(m_Sim->ControlOk("lab xfer DE10000002 main"));
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 2; }, 30));
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 0);
        QCOMPARE(TInstrumentTree::NodeImageIndex(InstrumentNode(form)->child(1)), 4);
        QVERIFY(!guitest::Action(form, "ActionRunUpgrade")->isEnabled());
    }

    void moduleThatNeverComesBackFailsItsRow() {
        TFormMain& form = *m_Form;
        // The earlier runs' modules may still be on their way back under load; one arriving during this
        // run would end it before its module's time is up. Both present in their main systems, no
        // loader busy, and the window showing them, before this run starts.
        const auto atRest = [&](const char* serial) {
            const std::string shown = m_Sim->Control(std::string("lab show ") + serial);
            return shown.find(" present=1 boot=0 ") != std::string::npos &&
                   shown.find(" loader=0,") != std::string::npos &&
                   shown.find(" system=main") != std::string::npos;
        };
        QVERIFY(guitest::WaitUntil(
            [&] {
                return !form.IsUpdating() && InstrumentNode(form)->childCount() == 2 &&
                       atRest("DE10000001") && atRest("DE10000002");
            },
            60));
        QVERIFY(m_Sim->ControlOk("lab noreturn DE10000002 on"));
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(1));
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        // Only this module's two systems: nothing else may be switched or loaded in this run.
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 2);
        std::vector<QString> results;
        QStringList modules;
        QString reasons;
        form.OnSummaryShown = [&](TDlgDLResults& dialog) {
            for (int r = 0; r < dialog.Grid()->rowCount(); ++r) {
                modules << dialog.Grid()->item(r, 0)->text();
                results.push_back(dialog.Grid()->item(r, 2)->text());
            }
            reasons = dialog.Reasons()->isVisibleTo(&dialog) ? dialog.Reasons()->toPlainText() : QString();
        };
        // Yes also to the question about what the module runs already.
        guitest::ModalHand hand({}, QMessageBox::Yes);
        QVERIFY(guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        guitest::Action(form, "ActionRunUpgrade")->trigger();
        QVERIFY2(form.IsUpdating(), qPrintable(hand.Boxes().join(" | ")));
        // While the module is away its row and the status bar count down the time it has left.
        QVERIFY(guitest::WaitUntil([&] { return RowPhases(form).value(0).startsWith("Waiting for return"); },
                                   60));
        static const QRegularExpression rowWait(QStringLiteral("^Waiting for return, [01]:[0-5][0-9] left$"));
        QVERIFY2(rowWait.match(RowPhases(form).value(0)).hasMatch(), qPrintable(RowPhases(form).value(0)));
        QVERIFY2(guitest::Part<QLabel>(form, "StatusPanel0")
                     ->text()
                     .startsWith(" Waiting for K1311B:DE10000002 to return: "),
                 qPrintable(guitest::Part<QLabel>(form, "StatusPanel0")->text()));
        // A module gets the settings' time to come back after a system transfer (60 s here; the core
        // reads its revision back afterwards, with the same patience).
        QVERIFY(guitest::WaitUntil([&] { return !results.empty(); }, 240));
        // The summary is this run's: its module's rows only.
        QVERIFY2(modules.size() == 2 && modules.filter("DE10000002").size() == 2,
                 qPrintable(modules.join(" | ")));
        QVERIFY(std::find(results.begin(), results.end(), QStringLiteral("FAILED")) != results.end());
        // The summary says why, in the dialog itself: the module did not come back in time.
        QVERIFY2(reasons.contains("Transfer to resident system timed out") && !reasons.contains("connect"),
                 qPrintable(reasons));
        const QStringList boxes = hand.Boxes();
        QVERIFY2(
            std::any_of(boxes.begin(), boxes.end(), [](const QString& b) { return b.contains("timed out"); }),
            qPrintable(boxes.join(" | ")));
        QVERIFY(m_Sim->ControlOk("lab noreturn DE10000002 off"));
    }

    void lostConnectionIsShown() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        guitest::ModalHand hand;
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        QVERIFY(guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        QVERIFY(m_Sim->ControlOk("lab silence on"));
        QVERIFY(guitest::WaitUntil([&] { return TInstrumentTree::NodeImageIndex(InstrumentNode(form)) == 1; },
                                   60));
        QCOMPARE(InstrumentNode(form)->childCount(), 0);
        // The rows of the lost instrument went with it, and Start with them.
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 0);
        QVERIFY(!guitest::Action(form, "ActionRunUpgrade")->isEnabled());
        QVERIFY(guitest::Part<QLabel>(form, "LabelNotConnected")->isVisible());
        QVERIFY(m_Sim->ControlOk("lab silence off"));
    }

private:
    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
    std::unique_ptr<TQtUIInstaller> m_UI;
    std::unique_ptr<TFormMain> m_Form;
};

QTEST_MAIN(UpdateRunTest)
#include "UpdateRunTest.moc"
