// The main window's module tools against a simulated instrument that answers late: the window's loop
// keeps running while a tool waits, a busy bar shows, the late answer still fills the view, and a cancel
// drops it. Also the tree's empty space, the "Update" check box, the status texts, F1 in the dialogs, a
// program that cannot open the report or the help, and the report pane.

#include "GuiTestSupport.hpp"
#include "gui/TDlgInstruction.hpp"
#include "gui/TDlgOpenFWFile.hpp"
#include "gui/TFormMain.hpp"
#include "gui/THelpDocument.hpp"
#include "gui/TInstrumentTree.hpp"
#include "gui/TQtUI.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWReporter.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace {

// One instrument with one module. The tests compare against these strings: the two historyMain
// entries become the two rows of the history grid, and boardInfo is both the board text and the
// answer to "~BID?". A change here has to be followed in those checks.
const char* kScenario = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000001", "target": "LC",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"},
        "historyMain": [[1577836800, "A.05.00"], [1640995200, "A.06.02"]], "boardInfo": "main board rev C"}
     ],
     "timings": {"transferMs": 300}}
  ]
})";

// The name and serial from kScenario joined by a colon. The dialogs, the status texts and the box
// texts use the module in this form.
const char* kModule = "K7730A:DE10000001";

// Instruments stand under the root, and initTestCase lists "lab" first, so child(0) is "lab" and
// not "lab-gone". The tests fetch the item anew for each use instead of keeping the pointer across
// a connect or disconnect.
QTreeWidgetItem* InstrumentNode(TFormMain& form) {
    return guitest::Tree(form)->topLevelItem(0)->child(0);
}

// Empty parts are skipped, so an empty memo gives an empty list rather than one empty string, and
// a trailing line break does not add to the count.
QStringList Lines(QPlainTextEdit* memo) {
    return memo->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Counts the turns of the window's loop while it lives.
struct LoopTurns {
    // The timer fires only while events are processed. If a tool blocked the window's thread,
    // turns would stand still, so a count that grows during a wait shows that the loop ran. The
    // lambda holds this, but the timer is a member and the connection ends with it.
    LoopTurns() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++turns; });
        timer.start();
    }
    QTimer timer;
    int turns = 0;
};

// An "xdg-open" of the test's own in a directory put first on PATH: it ends with `code` and says `text`.
void WriteOpener(const std::string& dir, int code, const std::string& text) {
    // The name has to be exactly that of the system's opener, because it is found through PATH.
    const std::string path = dir + "/xdg-open";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // mode is set and the script can be run. The text stands between single quotes in the shell
    // line, so it must not contain one itself.
    std::ofstream(path) << "#!/bin/sh\necho '" << text << "'\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
}

} // namespace

// Qt Test runs the slots in the order of their declaration, and all of them share one window and
// one simulator. A test therefore hands on what the next one expects: "lab" connected with its
// module in the tree, the module pages back on the first one, and no update row left selected.
class WindowToolsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first test. The simulator, the firmware, the report and the settings
    // are all in place before the window is built. If a check fails here, Qt Test runs none of the
    // tests but still calls cleanupTestCase.
    void initTestCase() {
        const std::string home = guitest::MakeHome();
        std::string error;
        m_Sim = guitest::StartLabWithFirmware(kScenario, error);
        QVERIFY2(m_Sim != nullptr, error.c_str());
        // This directory lies beside the configured FwFilesPath, not in it. The file in it is what
        // the browse test and the path field test look for.
        QDir().mkpath(QString::fromStdString(home + "elsewhere"));
        QVERIFY(testrig::MakeModuleFirmware({.Type = "K7730A",
                                             .Rev = "A.06.09",
                                             .Build = "0499",
                                             .System = "main",
                                             .Target = "LC",
                                             .Size = 4000},
                                            home + "elsewhere/K7730A-main-A.06.09.fw"));
        // A report that holds lines of an earlier run, which the report pane does not show.
        m_Report = home + "home/FWReport.txt";
        // Written before the window exists, so that the report pane test can tell old lines from
        // those added during the run.
        std::ofstream(m_Report) << "[earlier]\tline of an earlier run\r\n";
        // A second instrument where nothing answers, for connecting the whole lab.
        guitest::WriteSettings("[Instruments]\nlab=127.0.0.2\nlab-gone=127.0.0.9\n[General]\nFwFilesPath=" +
                               home + "firmware/\nReportFile=" + m_Report + "\n[History]\n[Window]\n");
        m_UI = std::make_unique<TQtUIInstaller>();
        m_Form = std::make_unique<TFormMain>();
        QCOMPARE(m_Form->GetInitResult(), 0);
        m_Form->show();
        // The connect command takes no argument and works on the tree's current item, so the
        // instrument has to be selected first.
        guitest::Tree(*m_Form)->setCurrentItem(InstrumentNode(*m_Form));
        // Lives until the end of the wait, so that a box raised while connecting does not stop the
        // test.
        guitest::ModalHand hand;
        m_Form->ActionConnectExecute();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(*m_Form)->childCount() == 1; }, 30));
    }

    void cleanupTestCase() { guitest::CloseAll(m_Form, m_UI, m_Sim); }

    // Runs before every test and every data row. A delay that one test sets is gone for the next,
    // even when that test ended early at a failed check. Other simulator settings are not reset
    // here: a test that makes the module refuse a command has to take that back itself.
    void init() {
        QVERIFY(m_Sim->ControlOk("lab diagdelay DE10000001 0"));
        QVERIFY(m_Sim->ControlOk("lab replydelay DE10000001 0"));
    }

    // The list comes seconds after the request: the window keeps working, shows that it waits, and
    // fills the grid when the list is there.
    void aLateRevisionHistoryLeavesTheWindowRunningAndStillFillsTheGrid() {
        TFormMain& form = *m_Form;
        // Set before the page is opened, because opening the page is what sends the request.
        QVERIFY(m_Sim->ControlOk("lab diagdelay DE10000001 2500"));
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        LoopTurns loop;
        auto* pages = guitest::Part<QTabWidget>(form, "PageControlModule");
        pages->setCurrentWidget(guitest::Part<QWidget>(form, "TabSheetMoreInfo"));
        // Checked with no wait in between: the busy bar and the text have to be there as soon as
        // the page switch returns, not after some later turn of the loop.
        QVERIFY(guitest::Part<QProgressBar>(form, "ProgressHistoryBusy")->isVisible());
        QVERIFY(guitest::Part<QLabel>(form, "LabelHistoryState")
                    ->text()
                    .startsWith("Reading the revision history"));
        // Taken after the page switch, so that only turns made during the wait for the answer
        // count.
        const int turnsAtStart = loop.turns;
        QVERIFY(guitest::WaitUntil(
            [&] { return guitest::Grid(form, "StringGridRevHistory")->rowCount() == 2; }, 40));
        QVERIFY(loop.turns > turnsAtStart);
        QVERIFY(!guitest::Part<QProgressBar>(form, "ProgressHistoryBusy")->isVisible());
        // Row 1 is the second historyMain entry and column 1 its revision.
        QCOMPARE(guitest::Grid(form, "StringGridRevHistory")->item(1, 1)->text(), QStringLiteral("A.06.02"));
        QCOMPARE(guitest::Part<QPlainTextEdit>(form, "MemoBoardInfo")->toPlainText(),
                 QStringLiteral("main board rev C"));
        // A tab widget announces a page only when it changes. Left on this page, the next test's
        // switch to it would be no change and would not request a list.
        pages->setCurrentIndex(0);
    }

    void aCancelledRevisionHistoryLeavesTheGridEmptyWhenTheListComesLate() {
        TFormMain& form = *m_Form;
        // Two seconds keep the request open long enough for the cancel to come before the answer.
        QVERIFY(m_Sim->ControlOk("lab diagdelay DE10000001 2000"));
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        auto* pages = guitest::Part<QTabWidget>(form, "PageControlModule");
        pages->setCurrentWidget(guitest::Part<QWidget>(form, "TabSheetMoreInfo"));
        QVERIFY(guitest::Part<QPushButton>(form, "ButtonHistoryCancel")->isVisible());
        QTest::mouseClick(guitest::Part<QPushButton>(form, "ButtonHistoryCancel"), Qt::LeftButton);
        QVERIFY(!guitest::Part<QProgressBar>(form, "ProgressHistoryBusy")->isVisible());
        QVERIFY(guitest::Part<QLabel>(form, "LabelHistoryState")->text().contains("cancelled"));
        // The exchange ends by itself; what it brings goes nowhere.
        QVERIFY(guitest::WaitUntil([&] { return !form.Operator().ToolsRunning("lab"); }, 40));
        // The tool may have ended with its result still queued for the window. A few more turns of
        // the loop would deliver it, so the empty grid below means that the result was dropped and
        // not merely that it is still to come.
        QTest::qWait(50);
        QCOMPARE(guitest::Grid(form, "StringGridRevHistory")->rowCount(), 0);
        pages->setCurrentIndex(0);
    }

    void anInstructionIsEchoedAtOnceAndItsLateReplyFollows() {
        TFormMain& form = *m_Form;
        QVERIFY(m_Sim->ControlOk("lab replydelay DE10000001 1500"));
        // Shown with show() and not exec(), so the test goes on beside it. As a local it is
        // destroyed before the form that is its parent.
        TDlgInstruction dialog(&form, form.Operator(), {"lab", kModule});
        dialog.show();
        LoopTurns loop;
        dialog.EditInstruction()->setText("~BID?");
        QTest::keyClick(dialog.EditInstruction(), Qt::Key_Return);
        // No wait comes before this check: the echo has to be written by the key press itself,
        // while the reply is still 1.5 seconds away.
        QCOMPARE(Lines(dialog.MemoExchange()), QStringList({"~BID?"}));
        QVERIFY(dialog.IsWaiting());
        QVERIFY(dialog.findChild<QProgressBar*>("ProgressInstructionBusy")->isVisible());
        const int turnsAtStart = loop.turns;
        QVERIFY(guitest::WaitUntil([&] { return !dialog.IsWaiting(); }, 40));
        QVERIFY(loop.turns > turnsAtStart);
        QCOMPARE(Lines(dialog.MemoExchange()).value(1), QStringLiteral("RA 00000 ~BID \"main board rev C\""));
        QVERIFY(!dialog.findChild<QProgressBar*>("ProgressInstructionBusy")->isVisible());

        // Cancelled, the reply that still comes is not shown; the next instruction gets its own.
        dialog.EditInstruction()->setText("~BID?");
        QTest::keyClick(dialog.EditInstruction(), Qt::Key_Return);
        QTest::mouseClick(dialog.findChild<QPushButton*>("ButtonInstructionCancel"), Qt::LeftButton);
        QVERIFY(!dialog.IsWaiting());
        QVERIFY(guitest::WaitUntil([&] { return !form.Operator().ToolsRunning("lab"); }, 40));
        QTest::qWait(50);
        // Three lines are the first echo, its reply and the second echo. A fourth would be the
        // cancelled reply.
        QCOMPARE(Lines(dialog.MemoExchange()).size(), 3);
        dialog.close();
    }

    void anInstructionToAModuleThatIsNotConnectedIsNeitherSentNorEchoed() {
        TFormMain& form = *m_Form;
        // The dialog is opened while the module is still connected, and the connection goes
        // afterwards. It therefore has to find out at sending time, not when it is built.
        TDlgInstruction dialog(&form, form.Operator(), {"lab", kModule});
        dialog.show();
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        form.ActionDisconnectExecute();
        // Holds as soon as the command returns, so no wait is needed before the instruction is
        // typed.
        QVERIFY(!form.Operator().IsConnected("lab"));
        dialog.EditInstruction()->setText("IDN");
        QTest::keyClick(dialog.EditInstruction(), Qt::Key_Return);
        QVERIFY(dialog.MemoExchange()->toPlainText().isEmpty());
        QVERIFY(!dialog.IsWaiting());
        QCOMPARE(dialog.findChild<QLabel*>("LabelInstructionState")->text(),
                 QStringLiteral("K7730A:DE10000001 is not connected: nothing was sent."));
        dialog.close();
        // The following tests start from a connected instrument.
        guitest::ModalHand hand;
        form.ActionConnectExecute();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 1; }, 30));
    }

    // Identify and convert wait beside the window too; the status bar says for what, until the answer.
    void identifyAndConvertWaitBesideTheWindow() {
        TFormMain& form = *m_Form;
        // Without a delay the answer could clear the status text before it is compared.
        QVERIFY(m_Sim->ControlOk("lab replydelay DE10000001 1500"));
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        auto* panel = guitest::Part<QLabel>(form, "StatusPanel0");
        guitest::Action(form, "ActionIdentifyModule")->trigger();
        QCOMPARE(panel->text(), QStringLiteral(" Identifying module K7730A:DE10000001..."));
        QVERIFY(guitest::WaitUntil([&] { return panel->text().trimmed().isEmpty(); }, 40));

        // A module that refuses the new type: the window says so once the answer is there.
        QVERIFY(m_Sim->ControlOk("lab refuse DE10000001 TYPE"));
        // No menu is opened here, so its preparation is called directly. The text of the convert
        // entry is read after it.
        form.PrepareModuleMenu();
        QAction* convert = guitest::Action(form, "MenuItemConvert1");
        QCOMPARE(convert->text(), QStringLiteral("Convert to K7731A"));
        guitest::ModalHand hand({}, QMessageBox::Ok);
        form.MenuItemConvertClick(convert);
        QVERIFY(panel->text().startsWith(" Converting module K7730A:DE10000001 to K7731A"));
        // The conversion raises two boxes. The first is answered with Ok and its text is not
        // compared; the second is the refusal, which comes only with the module's late answer.
        QVERIFY(guitest::WaitUntil([&] { return hand.Boxes().size() == 2; }, 40));
        QCOMPARE(hand.Boxes().value(1), QStringLiteral("The type of this module cannot be changed!"));
        QVERIFY(panel->text().trimmed().isEmpty());
        // init() resets only the delays, so the refusal is taken back here.
        QVERIFY(m_Sim->ControlOk("lab refuse DE10000001 off"));
    }

    void theUpdateBoxNeedsAFileAndUntickingKeepsAFileChosenByHand() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form)->child(0));
        auto* check = guitest::Part<QCheckBox>(form, "CheckBoxUpdateMain");
        auto* combo = guitest::Part<QComboBox>(form, "ComboBoxMainFile");
        // Index -1 is a combo box without a choice. The test relies on no earlier one having
        // chosen a main file for this module.
        QCOMPARE(combo->currentIndex(), -1);
        QVERIFY(!check->isEnabled());

        const QString elsewhere = QString::fromStdString(guitest::Home()) + "elsewhere";
        {
            // The hand is given whatever window opens, so the cast picks out the file dialog. OK
            // is clicked from a zero timer, after this handler has returned to the dialog's loop,
            // and not from within it.
            guitest::ModalHand hand([&](QWidget* w) {
                if (auto* dialog = qobject_cast<TDlgOpenFWFile*>(w)) {
                    dialog->SetDirectory(elsewhere);
                    QTimer::singleShot(0, dialog->OkButton(), &QPushButton::click);
                }
            });
            form.BrowseForFirmwareFile(true);
        }
        const QString chosen = elsewhere + "/K7730A-main-A.06.09.fw";
        // The entry's data is the full path, which is what tells a file chosen elsewhere from one
        // in the configured directory.
        QCOMPARE(combo->currentData().toString(), chosen);
        QVERIFY(check->isEnabled() && check->isChecked());
        QCOMPARE(form.Operator().GetUpdateRows().size(), std::size_t(1));

        // Unticking takes the row out of the update but leaves the path in the combo box and the
        // revision beside it.
        QTest::mouseClick(check, Qt::LeftButton);
        QVERIFY(form.Operator().GetUpdateRows().empty());
        QCOMPARE(combo->currentData().toString(), chosen);
        QCOMPARE(guitest::Part<QLineEdit>(form, "EditMainFileRev")->text(), QStringLiteral("A.06.09"));
        QVERIFY(check->isEnabled() && !check->isChecked());

        // Ticking again has to bring back the same file. Comparing the row's path shows that the
        // choice did not fall back to another one.
        QTest::mouseClick(check, Qt::LeftButton);
        QCOMPARE(form.Operator().GetUpdateRows().size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(form.Operator().GetUpdateRows().front().File), chosen);
        // Leaves no row selected for the tests that follow.
        QTest::mouseClick(check, Qt::LeftButton);
    }

    void aClickOnTheTreesEmptySpaceLeavesNothingSelectedAndConnectDoesNothing() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        form.ActionDisconnectExecute();
        // Something is made current first, so that the click has a selection to clear.
        guitest::Tree(form)->setCurrentItem(guitest::Tree(form)->topLevelItem(0));
        QTreeWidget* tree = guitest::Tree(form);
        // Half the width and 5 pixels above the lower edge. The check that follows makes sure that
        // no item reaches down there, since otherwise the click would select it.
        const QPoint empty(tree->viewport()->width() / 2, tree->viewport()->height() - 5);
        QVERIFY(tree->itemAt(empty) == nullptr);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, empty);
        QVERIFY(tree->currentItem() == nullptr);
        QVERIFY(!guitest::Action(form, "ActionConnect")->isEnabled());
        QVERIFY(!guitest::Action(form, "ActionToggleUpdate")->isEnabled());
        guitest::ModalHand hand;
        // Called directly, because triggering a disabled action does nothing and would not show
        // how the command itself treats an empty selection.
        form.ActionConnectExecute();
        // Gives a connection started by mistake time to show up before its absence is checked.
        QTest::qWait(200);
        QVERIFY(!form.Operator().IsConnected("lab"));
        QVERIFY(hand.Boxes().isEmpty());
        tree->setCurrentItem(InstrumentNode(form));
        form.ActionConnectExecute();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 1; }, 30));
    }

    // What the core announces ends with the work: inside a command with the command, outside one (an
    // event of an instrument) when the window's loop runs again.
    void statusTextsGoWhenTheWorkTheyAnnounceIsDone() {
        TFormMain& form = *m_Form;
        auto* panel = guitest::Part<QLabel>(form, "StatusPanel0");
        QVERIFY(panel->text().trimmed().isEmpty());
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        guitest::Action(form, "ActionDisconnect")->trigger();
        QVERIFY(!form.Operator().IsConnected("lab"));
        // No wait here: the text has to be gone when the command returns. The text set by OnStatus
        // below has no command around it, so there the loop is given time to clear it.
        QVERIFY(panel->text().trimmed().isEmpty());
        form.OnStatus("Checking firmware of K7730A:DE10000001...");
        QVERIFY(panel->text().contains("Checking firmware"));
        QVERIFY(guitest::WaitUntil([&] { return panel->text().trimmed().isEmpty(); }, 5));
        guitest::ModalHand hand;
        guitest::Action(form, "ActionConnect")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 1; }, 30));
        QVERIFY(guitest::WaitUntil([&] { return panel->text().trimmed().isEmpty(); }, 5));
    }

    // F1 opens the help from a dialog too, naming the dialog's section; an opener that finds no
    // program is reported in a box, for the help as for the report.
    void helpAndReportTellWhenNoProgramOpensThem_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("box");
        // A script ending with 3 stands for an opener that failed, so a box is expected; one
        // ending with 0 counts as success and must raise none.
        QTest::newRow("no program") << 3 << true;
        QTest::newRow("opened") << 0 << false;
    }
    void helpAndReportTellWhenNoProgramOpensThem() {
        QFETCH(int, code);
        QFETCH(bool, box);
        TFormMain& form = *m_Form;
        const std::string bin = guitest::Home() + "opener";
        QDir().mkpath(QString::fromStdString(bin));
        WriteOpener(bin, code, "xdg-open: no method available for opening the file");
        const QByteArray path = qgetenv("PATH");
        // The test's directory goes in front, so its script is found before an installed opener.
        // The old PATH follows it and is put back further down.
        qputenv("PATH", QByteArray::fromStdString(bin) + ":" + path);
        bool pressed = false;
        // The dialog is handed over again when the box on top of it has gone: F1 is pressed once.
        guitest::ModalHand hand([&pressed](QWidget* w) {
            // The name check leaves the message boxes alone, and the flag keeps F1 from being sent
            // again when the dialog comes round a second time.
            if (w->objectName() == QLatin1String("DlgConfigDirs") && !pressed) {
                pressed = true;
                QTest::keyClick(w->focusWidget() != nullptr ? w->focusWidget() : w, Qt::Key_F1);
                // The delay leaves time for the help and its box before the dialog closes. With w
                // as the timer's context, nothing is called if the dialog has gone by then.
                QTimer::singleShot(300, w, [w] { w->close(); });
            }
        });
        guitest::Tree(form)->setCurrentItem(guitest::Tree(form)->topLevelItem(0));
        form.ActionConfigDirsExecute();
        // When no box is expected the condition is true at once and nothing is waited for. That
        // case is decided after the 200 ms pause below, where a box that came anyway would be
        // seen.
        QVERIFY(guitest::WaitUntil([&] { return !box || hand.Boxes().size() == 1; }, 10));
        const int page = THelpDocument::TopicPage(form.HelpDocumentPath(), QStringLiteral("Directories"));
        QVERIFY(page > 0);
        // The page is not written into the test but looked up in the same help document, so the
        // message is compared with the page the document gives.
        QVERIFY2(form.statusBar()->currentMessage().contains(
                     QStringLiteral("\"Directories\" (page %1)").arg(page)),
                 qPrintable(form.statusBar()->currentMessage()));
        guitest::Action(form, "ActionFileRunReport")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return !box || hand.Boxes().size() == 2; }, 10));
        QTest::qWait(200);
        // Restored ahead of the early return and of the remaining checks, each of which leaves the
        // function when it fails.
        qputenv("PATH", path);
        if (!box) {
            QVERIFY(hand.Boxes().isEmpty());
            return;
        }
        QVERIFY2(
            hand.Boxes().value(0).startsWith("The help file could not be displayed (no program opened it "
                                             "(xdg-open: no method available"),
            qPrintable(hand.Boxes().value(0)));
        QVERIFY2(
            hand.Boxes().value(1).startsWith("The protocol file could not be opened (no program opened it"),
            qPrintable(hand.Boxes().value(1)));
        QVERIFY(hand.Boxes().value(1).endsWith(QString::fromStdString(m_Report)));
    }

    // Every dialog's section is in the help document's index, so F1 can name its page.
    void everyDialogsSectionHasAPage() {
        // These are object names, which Topic() turns into sections. A new dialog with its own
        // help has to be added here to be checked; on a failure the name is printed.
        for (const char* dialog : {"FormMain", "FormModifyInstrument", "DlgConfigDirs", "DlgOpenFWFile",
                                   "DlgInstruction", "DlgDLResults"}) {
            const QString topic = THelpDocument::Topic(QString::fromLatin1(dialog));
            QVERIFY2(THelpDocument::TopicPage(m_Form->HelpDocumentPath(), topic) > 0, dialog);
        }
    }

    void enterInTheFileDialogsPathFieldGoesToThePath() {
        // Declared before the dialog, which gets a pointer to it, so it is destroyed after the
        // dialog.
        ZelFWFilesInfo catalogue(guitest::Home() + "firmware/");
        TDlgOpenFWFile dialog(m_Form.get(), "K7730A", "LC", fwsMain, fwtModule, &catalogue);
        dialog.show();
        const QString elsewhere = QString::fromStdString(guitest::Home()) + "elsewhere";
        dialog.PathField()->setText(elsewhere);
        QTest::keyClick(dialog.PathField(), Qt::Key_Return);
        // Return in a dialog commonly presses its default button. That it is still visible, with a
        // result of 0, shows that the key was used for the path and did not accept the dialog.
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), 0);
        // The path was typed without a closing slash, and the dialog reports it with one.
        QCOMPARE(dialog.Directory(), elsewhere + "/");
        QCOMPARE(dialog.FileList()->count(), 1);
        // A path that does not exist leaves the dialog open and in the directory it had.
        dialog.PathField()->setText(elsewhere + "/missing");
        QTest::keyClick(dialog.PathField(), Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.Directory(), elsewhere + "/");
        dialog.reject();
    }

    // The pane shows what is written to the report from now on, by the program and by anyone else.
    void theReportPaneFollowsTheReportAsItIsWritten() {
        TFormMain& form = *m_Form;
        QAction* show = guitest::Action(form, "ActionShowReport");
        auto* memo = guitest::Part<QPlainTextEdit>(form, "MemoReport");
        // Opened for appending, since a plain open would empty the report. This line is written
        // before the pane is shown and still has to appear in it.
        std::ofstream(m_Report, std::ios::app) << "[now]\twritten while the pane was hidden\r\n";
        show->trigger();
        QVERIFY(guitest::Part<QDockWidget>(form, "DockReport")->isVisible());
        QVERIFY(
            guitest::WaitUntil([&] { return memo->toPlainText().contains("while the pane was hidden"); }, 5));
        // Makes sure that the reporter writes to the file the pane follows, whatever an earlier
        // test left open.
        ZelFWReporter::Instance()->OpenReportFile(m_Report);
        QCOMPARE(ZelFWReporter::Instance()->Report("a line the pane shows"), 0);
        QVERIFY(guitest::WaitUntil([&] { return memo->toPlainText().contains("a line the pane shows"); }, 5));
        // Written past the reporter through a stream of its own, as another program would. The
        // line is in the file when the statement ends.
        std::ofstream(m_Report, std::ios::app) << "[now]\tanother writer's line\r\n";
        QVERIFY(guitest::WaitUntil([&] { return memo->toPlainText().contains("another writer's line"); }, 5));
        QVERIFY(!memo->toPlainText().contains("earlier run"));
        // The same action shows the pane and hides it again.
        show->trigger();
        QVERIFY(!guitest::Part<QDockWidget>(form, "DockReport")->isVisible());
    }

    // "All Instruments" connects every instrument at once; one that does not answer is named with its
    // cause and keeps none of the others from connecting.
    void connectingTheRootConnectsEveryInstrumentAndNamesThoseThatFail() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        // Starts with nothing connected, so that the module seen below comes from connecting the
        // root.
        form.ActionDisconnectExecute();
        guitest::Tree(form)->setCurrentItem(guitest::Tree(form)->topLevelItem(0));
        guitest::ModalHand hand;
        guitest::Action(form, "ActionConnect")->trigger();
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 1; }, 30));
        QVERIFY(form.Operator().IsConnected("lab"));
        QVERIFY(!form.Operator().IsConnected("lab-gone"));
        // The instrument that does not answer may take longer to fail than the other takes to
        // connect, so its box has a wait of its own.
        QVERIFY(guitest::WaitUntil([&] { return !hand.Boxes().isEmpty(); }, 10));
        const QString boxes = hand.Boxes().join(" | ");
        QVERIFY2(boxes.startsWith("lab-gone: "), qPrintable(boxes));
        // The colon and the blank matter: "lab-gone: " does not contain "lab: ", as a hyphen
        // follows its "lab". Only a message about the working instrument would match.
        QVERIFY(!boxes.contains("lab: "));
    }

private:
    // Members are destroyed in reverse order, so even without cleanupTestCase the window would go
    // before the UI installer, and that before the simulator.
    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
    std::unique_ptr<TQtUIInstaller> m_UI;
    std::unique_ptr<TFormMain> m_Form;
    // The path given as ReportFile in the settings. The report pane test writes to it, and the
    // opener test expects it at the end of the box text.
    std::string m_Report;
};

// Supplies main() with an application object. The class has Q_OBJECT in a source file and not in a
// header, so the moc file has to be included after it.
QTEST_MAIN(WindowToolsTest)
#include "WindowToolsTest.moc"
