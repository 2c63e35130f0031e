// The main window without instruments connected: window settings, the instrument dialog and what it
// keeps in "Mlift.ini", the directories dialog, the rule that enables the commands, and what the update
// list's rows say.

#include "GuiTestSupport.hpp"
#include "gui/TDlgConfigDirs.hpp"
#include "gui/TFormMain.hpp"
#include "gui/TFormModifyInstrument.hpp"
#include "gui/THourGlass.hpp"
#include "gui/TInstrumentTree.hpp"
#include "gui/TQtUI.hpp"
#include "gui/TUpdateListView.hpp"
#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWConfig.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

using guitest::ModalHand;

namespace {

// The order counts: the tests reach lab-lc1 as child 0 of the root and lab-gc2 as child 1. The
// history entry is not among the instruments, so its address can come from the history alone.
const char* kTwoInstruments = "[Instruments]\n"
                              "lab-lc1=127.0.0.2\n"
                              "lab-gc2=127.0.0.3\n"
                              "[General]\n"
                              "HistorySize=10\n"
                              "[History]\n"
                              "old-one=10.0.0.7\n"
                              "[Window]\n";

// Fills the instrument dialog that a command opens and presses "&Ok" (or cancels).
ModalHand::Handler FillInstrumentDialog(const QString& name, const QString& address, bool ok = true) {
    // Captures by value, because the handler is called later, from the hand's timer, when the
    // arguments of this function are gone. A dialog of another type is left as it is.
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<TFormModifyInstrument*>(w);
        if (dialog == nullptr) {
            return;
        }
        dialog->ComboName()->setCurrentText(name);
        dialog->ComboAddress()->setCurrentText(address);
        if (ok) {
            QPushButton* button = dialog->findChild<QPushButton*>(QStringLiteral("ButtonOk"));
            // The click waits for the next pass of the event loop, so the handler returns to the
            // hand's timer before the dialog starts to close. A refused input may open a message
            // box, and that must not happen inside the handler.
            QTimer::singleShot(0, button, &QPushButton::click);
        } else {
            // Queued for the same reason as the click.
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        }
    };
}

// The names come in tree order, so a comparison with a list also checks the order. Without a root
// the list is empty.
QStringList InstrumentNodes(TFormMain& form) {
    QStringList names;
    QTreeWidgetItem* root = guitest::Tree(form)->topLevelItem(0);
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) {
        names << root->child(i)->text(0);
    }
    return names;
}

} // namespace

class FormMainTest : public QObject {
    Q_OBJECT
private slots:
    // The home and the toolkit's hand serve all tests. Each test that opens the main window or a
    // settings dialog writes its own settings first, so none of them relies on what an earlier one
    // left in the file.
    void initTestCase() {
        guitest::MakeHome();
        m_UI = std::make_unique<TQtUIInstaller>();
    }
    void cleanupTestCase() { m_UI.reset(); }

    void firstStartUsesDefaults() {
        // The settings file exists but is empty, so every value checked below is a default.
        guitest::WriteSettings("");
        TFormMain form;
        QCOMPARE(form.GetInitResult(), 0);
        QCOMPARE(form.pos(), QPoint(150, 150));
        QCOMPARE(form.size(), QSize(680, 580));
        QCOMPARE(guitest::Part<QTabWidget>(form, "PageControlModule")->currentIndex(), 0);
        // The report is made in the application directory and named in the settings.
        QVERIFY(
            QString::fromStdString(guitest::Setting("General", "ReportFile")).endsWith("/home/FWReport.txt"));
        QCOMPARE(guitest::Tree(form)->topLevelItem(0)->text(0), QStringLiteral("All Instruments"));
        QCOMPARE(guitest::Tree(form)->topLevelItem(0)->childCount(), 0);
        // A child widget counts as visible only when its window is shown, so the two visibility
        // checks have to follow this call.
        form.show();
        QVERIFY(guitest::Part<QLabel>(form, "LabelNoInstruments")->isVisible());
        QVERIFY(!guitest::Part<QWidget>(form, "PanelUpdate")->isVisible());
        form.close();
    }

    // Both configured paths lie in directories that do not exist. The window must start all the
    // same, with fallbacks for this run, and name both problems in one box.
    void settingsNamingMissingDirectoriesAreKeptAndNamed() {
        const std::string home = guitest::Home();
        guitest::WriteSettings("[Instruments]\n[General]\nHistorySize=10\nReportFile=" + home +
                               "gone/FWReport.txt\nFwFilesPath=" + home +
                               "unmounted/\n[History]\n[Window]\n");
        // Taken before the window is made, to prove that the fallback directories are not written
        // over the configured ones: a directory that is missing today may be mounted again
        // tomorrow.
        const std::string before = guitest::ReadSettings();
        // The hand has to be there before the window, since the box is expected to have opened and
        // closed by the time the start result is read.
        ModalHand hand;
        TFormMain form;
        QCOMPARE(form.GetInitResult(), 0);
        const QString h = QString::fromStdString(home);
        const QString state = QString::fromStdString(ZelFWStateDirectory());
        QCOMPARE(hand.Boxes(),
                 QStringList({"report file " + h + "gone/FWReport.txt: directory " + h +
                              "gone/: No such file or directory; this run writes its report to " + state +
                              "FWReport.txt\nfirmware directory " + h +
                              "unmounted/: No such file or directory; this run uses the firmware "
                              "files in " +
                              state}));
        QCOMPARE(guitest::ReadSettings(), before);
        form.close();
    }

    // A directory stands where the report file should be, so its parent exists and the failure
    // comes from opening the report itself. The start still counts as good; what the user loses is
    // the update.
    void aReportThatCannotBeOpenedIsNamedAndTheWindowStays() {
        const std::string home = guitest::Home();
        QDir().mkpath(QString::fromStdString(home) + "adir");
        guitest::WriteSettings("[General]\nReportFile=" + home + "adir\n");
        ModalHand hand;
        TFormMain form;
        QCOMPARE(form.GetInitResult(), 0);
        QCOMPARE(hand.Boxes(),
                 QStringList({"report " + QString::fromStdString(home) +
                              "adir: Is a directory\nNo update can start without its report."}));
        form.close();
    }

    void windowSettingsRestoredAndSaved_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("grid");
        // Every stored value differs from its default, so a setting that was not read would show.
        QTest::newRow("stored") << "Top=40\nLeft=60\nHeight=500\nWidth=720\nActiveTab=1\nGridPos=150\n"
                                << QPoint(60, 40) << QSize(720, 500) << 1 << "150";
        // Text, an empty value and a number with a letter behind it all give the default: "12x"
        // does not become a height of 12 but leaves 580.
        QTest::newRow("not numbers") << "Top=high\nLeft=\nHeight=12x\nWidth=wide\nActiveTab=two\nGridPos=?\n"
                                     << QPoint(150, 150) << QSize(680, 580) << 0 << "180";
    }
    void windowSettingsRestoredAndSaved() {
        QFETCH(QString, window);
        QFETCH(QPoint, pos);
        QFETCH(QSize, size);
        QFETCH(int, tab);
        QFETCH(QString, grid);
        // The row's lines follow the "[Window]" heading directly, so they end up in that section.
        guitest::WriteSettings("[Instruments]\n[General]\n[History]\n[Window]\n" + window.toStdString());
        {
            TFormMain form;
            form.show();
            QCOMPARE(form.pos(), pos);
            QCOMPARE(form.size(), size);
            QCOMPARE(guitest::Part<QTabWidget>(form, "PageControlModule")->currentIndex(), tab);
            // The position maps to Left 33 and Top 44, the size to Width 701 and Height 502. Four
            // different numbers make a swapped pair visible.
            form.move(33, 44);
            form.resize(701, 502);
            guitest::Part<QTabWidget>(form, "PageControlModule")->setCurrentIndex(2);
            // Closing is part of the test, as the settings are read back right after this block.
            QVERIFY(form.close());
        }
        QCOMPARE(guitest::Setting("Window", "Top"), std::string("44"));
        QCOMPARE(guitest::Setting("Window", "Left"), std::string("33"));
        QCOMPARE(guitest::Setting("Window", "Height"), std::string("502"));
        QCOMPARE(guitest::Setting("Window", "Width"), std::string("701"));
        QCOMPARE(guitest::Setting("Window", "ActiveTab"), std::string("2"));
        // The test does not touch the grid position, so it is saved as it was loaded: 150 stays
        // 150, while the unreadable "?" has become the default 180.
        QCOMPARE(guitest::Setting("Window", "GridPos"), grid.toStdString());
        // A second window proves that what was saved can also be read back, not just that the keys
        // were written.
        TFormMain again;
        again.show();
        QCOMPARE(again.pos(), QPoint(33, 44));
        QCOMPARE(again.size(), QSize(701, 502));
        again.close();
    }

    // Each step goes through the same window and checks both the settings file and the tree,
    // because a change must reach the two of them. The steps build on each other: the rename
    // expects the list the add has left.
    void instrumentsAddedModifiedRemovedAreKept() {
        guitest::WriteSettings(kTwoInstruments);
        TFormMain form;
        form.show();
        QCOMPARE(InstrumentNodes(form), QStringList({"lab-lc1", "lab-gc2"}));

        {
            // The hand must exist before the trigger, which does not return until the modal dialog
            // is closed. The block ends it again, so that it cannot answer a dialog of a later
            // step.
            ModalHand hand(FillInstrumentDialog("lab-ce3", "COM3"));
            guitest::Action(form, "ActionAddInstrument")->trigger();
        }
        QCOMPARE(guitest::Setting("Instruments", "lab-ce3"), std::string("COM3"));
        QCOMPARE(InstrumentNodes(form), QStringList({"lab-lc1", "lab-gc2", "lab-ce3"}));

        // Child 1 is lab-gc2; the added instrument went to the end and did not shift it.
        guitest::Tree(form)->setCurrentItem(guitest::Tree(form)->topLevelItem(0)->child(1));
        {
            ModalHand hand(FillInstrumentDialog("lab-gc9", "127.0.0.9"));
            guitest::Action(form, "ActionModifyInstrument")->trigger();
        }
        // A rename has to remove the old key as well. The helper gives an empty text for a missing
        // key, so this is the check that it is gone.
        QCOMPARE(guitest::Setting("Instruments", "lab-gc2"), std::string());
        QCOMPARE(guitest::Setting("Instruments", "lab-gc9"), std::string("127.0.0.9"));
        QVERIFY(InstrumentNodes(form).contains("lab-gc9"));
        QVERIFY(!InstrumentNodes(form).contains("lab-gc2"));
        // The pane of the selected instrument must follow the change without a new selection.
        QCOMPARE(guitest::Part<QLineEdit>(form, "EditInstrumentAddress")->text(),
                 QStringLiteral("127.0.0.9"));

        guitest::Tree(form)->setCurrentItem(guitest::Tree(form)->topLevelItem(0)->child(0));
        QVERIFY(guitest::Action(form, "ActionDeleteInstrument")->isEnabled());
        // No hand is alive here, so the command has to delete without a question: a modal box
        // would block the test.
        guitest::Action(form, "ActionDeleteInstrument")->trigger();
        QCOMPARE(guitest::Setting("Instruments", "lab-lc1"), std::string());
        QVERIFY(!InstrumentNodes(form).contains("lab-lc1"));
        // The selected node has just been deleted, so the selection must move to one that still
        // exists, the root at level 0.
        QCOMPARE(TInstrumentTree::NodeLevel(guitest::Tree(form)->currentItem()), 0);
        // A removed instrument heads the history, so the next Add offers it with its address.
        std::vector<std::string> names, addresses;
        ZelFWConfig::Instance()->GetHistory(&names, &addresses);
        QVERIFY(!names.empty());
        QCOMPARE(names.front(), std::string("lab-lc1"));
        form.close();
    }

    // Each row is one try against the two configured instruments. Mode 1 adds, mode 2 modifies
    // lab-lc1, and an accepted row expects no message.
    void instrumentDialogRefusesBadInput_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("message");
        const QString nameExists = "The instrument name already exists.\nPlease enter a different name.";
        const QString addressExists =
            "The instrument address already exists.\nPlease enter a different address.";
        QTest::newRow("new") << 1 << "lab-new"
                             << "127.0.0.8" << true << "";
        QTest::newRow("empty name") << 1 << ""
                                    << "127.0.0.8" << false << "The instrument name is invalid";
        // The address is a single space, so blanks must count as empty.
        QTest::newRow("empty address") << 1 << "lab-new"
                                       << " " << false << "The instrument address is invalid";
        // Differs from lab-lc1 only in case, so names have to be compared without regard to case.
        QTest::newRow("name in other case") << 1 << "LAB-LC1"
                                            << "127.0.0.8" << false << nameExists;
        // Name and address are both taken, yet the message is about the name: it is checked first.
        QTest::newRow("name and address taken") << 1 << "lab-lc1"
                                                << "127.0.0.3" << false << nameExists;
        QTest::newRow("address taken") << 1 << "lab-new"
                                       << "127.0.0.3" << false << addressExists;
        // An instrument that is being modified must not collide with itself, or pressing Ok
        // without a change would be refused.
        QTest::newRow("modify keeps both") << 2 << "lab-lc1"
                                           << "127.0.0.2" << true << "";
        QTest::newRow("modify to other's name") << 2 << "lab-gc2"
                                                << "127.0.0.2" << false << nameExists;
        QTest::newRow("modify to other's address") << 2 << "lab-lc1"
                                                   << "127.0.0.3" << false << addressExists;
    }
    void instrumentDialogRefusesBadInput() {
        QFETCH(int, mode);
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        QFETCH(QString, message);
        guitest::WriteSettings(kTwoInstruments);
        TFormModifyInstrument dialog(nullptr, mode);
        // Tells the dialog which instrument is being modified, so that its own name and address
        // can be left out of the duplicate check. The row's texts replace the shown ones below.
        dialog.SetInstrument(QStringLiteral("lab-lc1"));
        dialog.show();
        dialog.ComboName()->setCurrentText(name);
        dialog.ComboAddress()->setCurrentText(address);
        ModalHand hand;
        // The dialog was opened with show, which does not block, so the click returns once the
        // input has been judged and any message box is closed by the hand.
        dialog.findChild<QPushButton*>(QStringLiteral("ButtonOk"))->click();
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        // A refused dialog must stay open for a correction.
        QCOMPARE(dialog.isVisible(), !accepted);
        // With no box the value at index 0 is an empty text, which matches the empty message of
        // the accepted rows.
        QCOMPARE(hand.Boxes().value(0), message);
    }

    // The text begins with a valid address, so it is refused only if the whole input is checked
    // and not just its start.
    void addressOfAnUnknownFormIsRefused() {
        guitest::WriteSettings(kTwoInstruments);
        TFormModifyInstrument dialog(nullptr, TFormModifyInstrument::kModeAdd);
        dialog.show();
        dialog.ComboName()->setCurrentText("lab-new");
        dialog.ComboAddress()->setCurrentText("127.0.0.2; rm -rf /");
        ModalHand hand;
        dialog.findChild<QPushButton*>(QStringLiteral("ButtonOk"))->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(hand.Boxes().size(), 1);
    }

    void pickingFromHistoryFillsItsAddress() {
        guitest::WriteSettings(kTwoInstruments);
        TFormModifyInstrument dialog(nullptr, TFormModifyInstrument::kModeAdd);
        dialog.show();
        // Looked up by its text, because the history entry's place in the list is not what is
        // tested.
        const int at = dialog.ComboName()->findText("old-one");
        QVERIFY(at >= 0);
        dialog.ComboName()->setCurrentIndex(at);
        // Qt sends this signal when a user picks an entry, not when the index is set by code, so
        // the test has to send it itself.
        emit dialog.ComboName()->activated(at);
        QCOMPARE(dialog.ComboAddress()->currentText(), QStringLiteral("10.0.0.7"));
    }

    void directoriesDialog() {
        guitest::WriteSettings(kTwoInstruments);
        const QString fw = QString::fromStdString(guitest::Home()) + "firmware";
        QDir().mkpath(fw);
        guitest::WriteSettings(kTwoInstruments);
        TDlgConfigDirs dialog(nullptr);
        dialog.show();
        {
            ModalHand hand;
            // The parent directory exists, so just the last part of the path is missing; the
            // dialog must refuse it and stay open.
            dialog.EditDirectory()->setText(fw + "/missing");
            dialog.OkClicked();
            QCOMPARE(hand.Boxes(), QStringList({"The specified directory does not exist"}));
            QVERIFY(dialog.isVisible());
        }
        dialog.EditDirectory()->setText(fw);
        dialog.OkClicked();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The path was entered without a slash at its end, and the dialog adds one: ".../firmware"
        // is given back as ".../firmware/".
        QCOMPARE(dialog.Directory(), fw + "/");
    }

    // The keys belong to the window: pressed in the tree they run the command of the selected node.
    void keysRunTheCommandsOfTheSelectedNode() {
        guitest::WriteSettings(kTwoInstruments);
        TFormMain form;
        form.show();
        // Shortcuts go to the active window, so a key pressed before this would be lost.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTreeWidget* tree = guitest::Tree(form);
        tree->setFocus();
        tree->setCurrentItem(tree->topLevelItem(0)->child(0));
        // Pressed with lab-lc1 selected, which leaves lab-gc2 as the one remaining node.
        QTest::keyClick(tree, Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(InstrumentNodes(form), QStringList({"lab-gc2"}));
        tree->setCurrentItem(tree->topLevelItem(0));
        {
            ModalHand hand(FillInstrumentDialog("lab-ce3", "COM3"));
            // The key opens the modal dialog, so this call returns after the hand has filled it
            // and pressed Ok.
            QTest::keyClick(tree, Qt::Key_Insert);
        }
        QCOMPARE(InstrumentNodes(form), QStringList({"lab-gc2", "lab-ce3"}));
        form.close();
    }

    void commandsFollowTheSelectedNode() {
        guitest::WriteSettings(kTwoInstruments);
        TFormMain form;
        form.show();
        QTreeWidgetItem* root = guitest::Tree(form)->topLevelItem(0);
        // One row for each kind of node: the flags say which commands must be enabled while it is
        // selected.
        struct Case {
            QTreeWidgetItem* node;
            bool add, remove, modify, connect, disconnect, toggle;
        };
        // With nothing connected, both nodes allow Connect and neither allows Disconnect. Remove
        // and Modify need an instrument, so they are off at the root.
        const Case cases[] = {
            {root, true, false, false, true, false, false},
            {root->child(0), true, true, true, true, false, false},
        };
        for (const Case& c : cases) {
            guitest::Tree(form)->setCurrentItem(c.node);
            QCOMPARE(guitest::Action(form, "ActionAddInstrument")->isEnabled(), c.add);
            QCOMPARE(guitest::Action(form, "ActionDeleteInstrument")->isEnabled(), c.remove);
            QCOMPARE(guitest::Action(form, "ActionModifyInstrument")->isEnabled(), c.modify);
            QCOMPARE(guitest::Action(form, "ActionConnect")->isEnabled(), c.connect);
            QCOMPARE(guitest::Action(form, "ActionDisconnect")->isEnabled(), c.disconnect);
            QCOMPARE(guitest::Action(form, "ActionToggleUpdate")->isEnabled(), c.toggle);
            // No module is marked for an update and no run is under way, so these two stay
            // disabled whatever is selected.
            QVERIFY(!guitest::Action(form, "ActionRunUpgrade")->isEnabled());
            QVERIFY(!guitest::Action(form, "ActionCancelUpgrade")->isEnabled());
            QVERIFY(guitest::Action(form, "ActionHelpOnLiftup")->isEnabled());
        }
        // The root pane lists every configured instrument with its address.
        guitest::Tree(form)->setCurrentItem(root);
        // The heading is not counted, so two instruments give two rows, and row 1 holds the
        // address of lab-gc2.
        QCOMPARE(guitest::Grid(form, "StringGridAllInstruments")->rowCount(), 2);
        QCOMPARE(guitest::Grid(form, "StringGridAllInstruments")->item(1, 1)->text(),
                 QStringLiteral("127.0.0.3"));
        guitest::Tree(form)->setCurrentItem(root->child(0));
        QVERIFY(guitest::Part<QLabel>(form, "LabelNotConnected")->isVisible());
        // Icon 1 marks an instrument that is configured but not connected.
        QCOMPARE(TInstrumentTree::NodeImageIndex(root->child(0)), 1);
        form.close();
    }

    // The seconds left are -1 when the row waits for no return. The enums pass through the table
    // as int and are cast back in the test.
    void updateListRowsSayWhatTheyDo_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("returnLeft");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("text");
        const int notStarted = static_cast<int>(TRowResult::NotStarted);
        const int running = static_cast<int>(TRowResult::Running);
        QTest::newRow("queued") << notStarted << int(dlpQueued) << -1 << false << "Queued";
        QTest::newRow("sending") << running << int(dlpSending) << -1 << false << "Sending 45%";
        QTest::newRow("flashing") << running << int(dlpFlashing) << -1 << false << "Flashing 45%";
        // 125 seconds are 2 minutes and 5 seconds, and the seconds are padded to two digits: 2:05.
        QTest::newRow("waiting") << notStarted << int(dlpQueued) << 125 << false
                                 << "Waiting for return, 2:05 left";
        // A module that has been written is not done until it has returned, so the countdown wins
        // over "Done".
        QTest::newRow("written, waiting") << static_cast<int>(TRowResult::Succeeded) << int(dlpDone) << 9
                                          << false << "Waiting for return, 0:09 left";
        QTest::newRow("done") << static_cast<int>(TRowResult::Succeeded) << int(dlpDone) << -1 << false
                              << "Done";
        // A failure wins over the 30 seconds still left on the countdown.
        QTest::newRow("failed") << static_cast<int>(TRowResult::Failed) << int(dlpFailed) << 30 << false
                                << "Failed";
        // The row itself is unchanged in the queue; it is the cancelled flag of the run that turns
        // "Queued" into "Canceled".
        QTest::newRow("never started, cancelled") << notStarted << int(dlpQueued) << -1 << true << "Canceled";
        QTest::newRow("aborted") << static_cast<int>(TRowResult::Canceled) << int(dlpFailed) << -1 << true
                                 << "Canceled";
    }
    void updateListRowsSayWhatTheyDo() {
        QFETCH(int, result);
        QFETCH(int, phase);
        QFETCH(int, returnLeft);
        QFETCH(bool, cancelled);
        QFETCH(QString, text);
        TUpdateRow row;
        row.Result = static_cast<TRowResult>(result);
        row.Phase = static_cast<TDLPhase>(phase);
        // Set for every row, to show that the percentage appears only while sending or flashing.
        row.Progress = 45.0;
        row.ReturnSecondsLeft = returnLeft;
        QCOMPARE(TUpdateListView::PhaseText(row, cancelled), text);
    }

    void aRowThatStartsToWorkIsScrolledIntoView() {
        TUpdateListView list;
        std::vector<TUpdateRow> rows(20);
        for (int i = 0; i < 20; ++i) {
            // Ids run from 1 to 20 while grid rows run from 0 to 19, so the row with id 20 is the
            // last one, row 19.
            rows[i].Id = i + 1;
            rows[i].ModuleText = "K7730A:DE1000" + std::to_string(1000 + i);
        }
        list.Build(rows);
        // Too low for 20 rows, so the last one starts out of view.
        list.resize(500, 120);
        list.show();
        // The item rectangles below depend on the layout, which is settled once the list is on the
        // screen.
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        auto* grid = guitest::Grid(list, "StringGridUpgradeModules");
        QTableWidgetItem* last = grid->item(19, TUpdateListView::kColProgress);
        // Without this check the later one would prove nothing, as the row might have been in view
        // from the start.
        QVERIFY(!grid->viewport()->rect().intersects(grid->visualItemRect(last)));
        rows[19].Result = TRowResult::Running;
        rows[19].Phase = dlpSending;
        list.ShowRow(rows[19], false);
        QVERIFY(grid->viewport()->rect().contains(grid->visualItemRect(last)));
        // The progress was left at its initial value, so the text begins at 0%.
        QCOMPARE(last->text(), QStringLiteral("Sending 0%"));
    }

    void nestedHourglassesKeepTheBusyCursorUntilTheOuterEnds() {
        {
            THourGlass outer;
            {
                THourGlass inner;
                QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
            }
            // The inner one has ended, but the cursor must still be set. Qt gives null when there
            // is none, so this has to come before the shape is read.
            QVERIFY(QApplication::overrideCursor() != nullptr);
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        }
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

private:
    std::unique_ptr<TQtUIInstaller> m_UI;
};

QTEST_MAIN(FormMainTest)
#include "FormMainTest.moc"
