// The main window with a CAN slave that waits in its boot system behind the access point: its node, the
// warning, selecting it for an update, and the run that loads it until it is an ordinary slave again.

#include "GuiTestSupport.hpp"
#include "gui/TDlgDLResults.hpp"
#include "gui/TFormMain.hpp"
#include "gui/TInstrumentTree.hpp"
#include "gui/TQtUI.hpp"
#include "simulator/SimProcess.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <memory>

namespace {

// A module without firmware knows no target, so neither does the slave here nor its firmware file.
const char* kScenario = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K2100A", "serial": "DE20000001", "target": "LC",
        "main": {"rev": "A.01.00", "build": "0100"}, "resident": {"rev": "A.00.10", "build": "0010"}}
     ],
     "slaves": [
       {"name": "G4213A", "serial": "CS20000002", "system": "boot",
        "main": {"rev": "D.02.00", "build": "0007"}, "resident": {"rev": "D.00.01", "build": "0001"}}
     ],
     "timings": {"transferMs": 300, "canTransferMs": 300}}
  ]
})";

// The node text is the slave's name and serial from the scenario joined by a colon; the update
// list and the results dialog show the same text.
const QString kBoot = QStringLiteral("G4213A:CS20000002");

// Walks from the root down to the single instrument at each call, so the tests hold no instrument
// node across a connect or an update.
QTreeWidgetItem* InstrumentNode(TFormMain& form) {
    return guitest::Tree(form)->topLevelItem(0)->child(0);
}

// Looks at direct children alone and compares the whole text; null when none matches.
QTreeWidgetItem* Child(QTreeWidgetItem* node, const QString& text) {
    for (int i = 0; i < node->childCount(); ++i) {
        if (node->child(i)->text(0) == text) {
            return node->child(i);
        }
    }
    return nullptr;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and they share one lab and one
// window. The second test needs the connection the first one made: without it the instrument has
// no child node to find.
class BootModuleTest : public QObject {
    Q_OBJECT
private slots:
    // The home comes first because the scenario, the firmware file and the settings are written
    // into it. The settings must be in place before the window is made, which takes its instrument
    // and its firmware directory from them.
    void initTestCase() {
        const std::string home = guitest::MakeHome();
        std::string error;
        m_Sim = guitest::StartLab(kScenario, error);
        QVERIFY2(m_Sim != nullptr, error.c_str());
        // The file is one step newer than the slave's own firmware, D.02.01 against D.02.00, so
        // the revision in the results tells a real load from the old state.
        QVERIFY(testrig::MakeModuleFirmware({.Type = "G4213A",
                                             .Rev = "D.02.01",
                                             .Build = "0008",
                                             .System = "slave",
                                             .Target = "",
                                             .Size = 4000},
                                            home + "G4213A-slave-D.02.01.fw"));
        guitest::WriteSettings("[Instruments]\nlab=127.0.0.2\n[General]\nFwFilesPath=" + home +
                               "\n[History]\n[Window]\n");
        m_UI = std::make_unique<TQtUIInstaller>();
        m_Form = std::make_unique<TFormMain>();
        QCOMPARE(m_Form->GetInitResult(), 0);
        m_Form->show();
    }

    // Runs even when initTestCase has failed, so the window and the lab may be null here. The
    // window goes before the lab it is connected to.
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

    void connectShowsTheBootModuleLastWithItsWarning() {
        TFormMain& form = *m_Form;
        guitest::Tree(form)->setCurrentItem(InstrumentNode(form));
        // Made before the trigger, so that a warning opening at any moment of the connect is
        // recorded and closed instead of blocking the test.
        guitest::ModalHand hand;
        guitest::Action(form, "ActionConnect")->trigger();
        // The nodes may appear after the trigger has returned, so events have to run until both
        // the module and the slave are there.
        QVERIFY(guitest::WaitUntil([&] { return InstrumentNode(form)->childCount() == 2; }, 30));
        QTreeWidgetItem* boot = InstrumentNode(form)->child(1);
        QCOMPARE(boot->text(0), kBoot);
        // The icon tells the slave's states apart: 6 while it waits in its boot system, 5 once it
        // is marked for the update, 4 after the load.
        QCOMPARE(TInstrumentTree::NodeImageIndex(boot), 6);
        QVERIFY(guitest::WaitUntil([&] { return !hand.Boxes().isEmpty(); }, 10));
        QVERIFY2(hand.Boxes().join(" | ").contains("Module " + kBoot + " has no firmware!"),
                 qPrintable(hand.Boxes().join(" | ")));
    }

    void selectingAndLoadingItMakesItAnOrdinarySlave() {
        TFormMain& form = *m_Form;
        QTreeWidgetItem* boot = Child(InstrumentNode(form), kBoot);
        QVERIFY(boot != nullptr);
        guitest::Tree(form)->setCurrentItem(boot);
        // Its own file list is open: it is the module that has to be loaded first.
        QCOMPARE(guitest::Part<QComboBox>(form, "ComboBoxMainFile")->count(), 1);
        QCOMPARE(guitest::Part<QComboBox>(form, "ComboBoxMainFile")->itemText(0),
                 QStringLiteral("G4213A-slave-D.02.01.fw"));
        // No file is chosen yet, so the box has nothing to select.
        QVERIFY(!guitest::Part<QCheckBox>(form, "CheckBoxUpdateMain")->isEnabled());
        guitest::Action(form, "ActionToggleUpdate")->trigger();
        // Its page follows at once: the file is chosen and ticked.
        QVERIFY(guitest::Part<QCheckBox>(form, "CheckBoxUpdateMain")->isChecked());
        QCOMPARE(guitest::Part<QComboBox>(form, "ComboBoxMainFile")->currentText(),
                 QStringLiteral("G4213A-slave-D.02.01.fw"));
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->rowCount(), 1);
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->item(0, 0)->text(), kBoot);
        QCOMPARE(guitest::Grid(form, "StringGridUpgradeModules")->item(0, 1)->text(),
                 QStringLiteral("CAN Slave"));
        QCOMPARE(TInstrumentTree::NodeImageIndex(Child(InstrumentNode(form), kBoot)), 5);

        std::vector<std::vector<QString>> summary;
        // The texts are copied while the dialog is open, one entry a row: module, result and
        // revision from columns 0, 2 and 4.
        form.OnSummaryShown = [&](TDlgDLResults& dialog) {
            QTableWidget* g = dialog.Grid();
            for (int r = 0; r < g->rowCount(); ++r) {
                summary.push_back({g->item(r, 0)->text(), g->item(r, 2)->text(), g->item(r, 4)->text()});
            }
        };
        guitest::ModalHand hand;
        guitest::Action(form, "ActionRunUpgrade")->trigger();
        // The run must be under way as soon as the command returns; if it was refused, the box
        // texts say why.
        QVERIFY2(form.IsUpdating(), qPrintable(hand.Boxes().join(" | ")));
        QVERIFY(guitest::WaitUntil([&] { return !summary.empty(); }, 300));
        QCOMPARE(summary.size(), std::size_t(1));
        QCOMPARE(summary[0][0], kBoot);
        QCOMPARE(summary[0][1], QStringLiteral("SUCCEEDED"));
        QCOMPARE(summary[0][2], QStringLiteral("D.02.01"));
        // Restarted with its firmware, it is a slave like any other: no boot-module node, no warning.
        QTreeWidgetItem* slave = Child(InstrumentNode(form), kBoot);
        QVERIFY(slave != nullptr);
        QCOMPARE(InstrumentNode(form)->childCount(), 2);
        QCOMPARE(TInstrumentTree::NodeImageIndex(slave), 4);
        // The hand has been alive since before the run, so a warning raised at any point of it
        // would be listed here.
        QVERIFY2(hand.Boxes().isEmpty(), qPrintable(hand.Boxes().join(" | ")));
    }

private:
    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
    std::unique_ptr<TQtUIInstaller> m_UI;
    std::unique_ptr<TFormMain> m_Form;
};

QTEST_MAIN(BootModuleTest)
#include "BootModuleTest.moc"
