#pragma once
// The main window of the operator program. It holds the frame: the core's listener, the window settings
// kept in "Mlift.ini", the status bar and what each command does. Its parts are classes of their own:
// the instrument tree (TInstrumentTree), the details of the root and of an instrument
// (TAllInstrumentsPane, TInstrumentPane), the module pane (TModulePane), the update list
// (TUpdateListView) and the actions with their menus and enabling rule (TMainActions).

#include "gui/TInstrumentTree.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWError.hpp"

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QLabel;
class QMessageBox;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QTimer;
class QTreeWidgetItem;
class QWidget;
class ZelFWConfig;
class ZelFWReporter;
class TDlgDLResults;
class TAllInstrumentsPane;
class TInstrumentPane;
class TMainActions;
class TModulePane;
class TReportPane;
class TUpdateListView;

class TFormMain : public QMainWindow, public MliftOperatorListener {
    Q_OBJECT
public:
    TFormMain();
    ~TFormMain() override;

    // Runs start-up: window settings, report, instruments, tree, catalogue. 0 or a failure, which has
    // been shown when the report was open; the program ends then.
    ZelFWResult InitMainWindow();
    [[nodiscard]] ZelFWResult GetInitResult() const { return m_InitResult; }

    void UpdateActions();
    ZelFWResult BuildTree();
    ZelFWResult ShowDetails(QTreeWidgetItem* node);
    // Rebuilds the update list from the selections.
    ZelFWResult BuildUpdateList();
    // The window's geometry and splitter positions into "Mlift.ini".
    void WriteWindowSettings();

    // The tree's own (TInstrumentTree), under the names the window's commands use.
    static int NodeLevel(const QTreeWidgetItem* node) { return TInstrumentTree::NodeLevel(node); }
    static int NodeImageIndex(const QTreeWidgetItem* node) { return TInstrumentTree::NodeImageIndex(node); }
    void RefreshNode(QTreeWidgetItem* node);
    bool GetNodeModInfo(const QTreeWidgetItem* node, sNodeModInfo& info) const;
    [[nodiscard]] bool IsUpdating() const { return m_Operator.IsUpdating(); }
    [[nodiscard]] QString HelpDocumentPath() const;
    MliftOperator& Operator() { return m_Operator; }
    // The summary of the last update, as its dialog showed it.
    [[nodiscard]] const std::vector<TSummaryRow>& LastSummary() const { return m_LastSummary; }
    // Where the summary dialog goes once an update has finished; the tests look at it there instead of
    // waiting for an operator (null: shown modally).
    std::function<void(TDlgDLResults&)> OnSummaryShown;

    // Commands, callable without the menus (the tests and the screenshot tool use them).
    void ActionConnectExecute();
    void ActionDisconnectExecute();
    void ActionToggleUpdateExecute();
    void ActionRunUpgradeExecute();
    void ActionCancelUpgradeExecute();
    void ActionIdentifyModuleExecute();
    void ActionAddInstrumentExecute();
    void ActionModifyInstrumentExecute();
    void ActionDeleteInstrumentExecute();
    void ActionConfigDirsExecute();
    void PrepareModuleMenu();
    void MenuItemSendInstructionClick();
    void MenuItemConvertClick(QAction* item);
    // The question before a conversion (the screenshot tool shows it too).
    static void PrepareConvertQuestion(QMessageBox& box, const QString& module, const QString& target);
    // The module pane's (TModulePane).
    void LoadRevisionHistory();
    bool FileListsOpen();
    void FileChosen(bool mainList);
    void CheckBoxClicked(bool mainList);
    void BrowseForFirmwareFile(bool mainList);

    // Listener of the core.
    void OnStatus(const std::string& text) override;
    void OnConnectionChanged(const std::string& instrument, bool connected) override;
    void OnConfigChange(const std::string& instrument, const std::string& moduleId, int reason) override;
    void OnInstrumentError(const std::string& instrument, int errorCode) override;
    void OnInstrumentsChanged() override;
    void OnUpdateListChanged() override;
    void OnUpdateStarted() override;
    void OnInstrumentStateChanged(const std::string& instrument, std::int32_t state) override;
    void OnRowChanged(const TUpdateRow& row) override;
    void OnOverallProgress(double percent, std::chrono::seconds elapsed, std::chrono::seconds eta) override;
    void OnUpdateFinished(const std::vector<TSummaryRow>& summary) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BindActions();
    void CreateCentralArea();
    void CreateStatusBar();
    // Runs a command under the guard that drops a second command started while one runs.
    void Guard(QAction* action, const std::function<void()>& handler);
    void Bind(QAction* action, void (TFormMain::*handler)());

    void ActionFileRunReportExecute();
    void ActionExitExecute();
    void ActionHelpOnLiftupExecute();
    // Opens the help document; a dialog's F1 names its section (`topic`) in the status bar.
    void OpenHelp(const QString& topic);
    void ActionAboutExecute();
    void ActionSupportTessaroExecute();

    void ReadWindowSettings();
    void TreeViewMainChange();
    void TreeContextMenu(const QPoint& at);
    void FinishUpdate();
    // Asks once, before a run, about rows whose file the module runs already or is older than what it
    // runs; true to go on. "No" is the default: such a row changes nothing or goes back.
    bool ConfirmRevisions();
    // Gives the update list the height the operator chose, as far as the details leave room.
    void ApplyGridPos();
    // Status panel 0 during a run: a module on its way between its systems, with the time left of its
    // wait, or else what the run said last.
    void ShowRunStatus();
    double Scale() const;
    void ShowError(ZelFWResult code);
    // A status text of the core. Outside a command it announces work that has ended once the window's
    // loop runs again; inside one the command's end puts the earlier text back (Guard).
    void ShowCoreStatus(const QString& text);
    // A status text that lasts while a module tool waits; EndToolStatus puts the resting text back.
    void ShowToolStatus(const QString& text);
    void EndToolStatus(const QString& text);
    void CreateReportPane();
    void ConnectSideBySide(QTreeWidgetItem* root);

    MliftOperator m_Operator;
    ZelFWConfig* m_pConfig = nullptr;
    ZelFWReporter* m_pReporter = nullptr;
    QString m_ReportFile;
    ZelFWResult m_InitResult = 0;
    QAction* m_pCurrentAction = nullptr;
    std::vector<TSummaryRow> m_LastSummary;
    bool m_bClosed = false;
    bool m_bCloseWhenDone = false;
    int m_GridPos = 180;
    int m_ProgressShown = 0;
    QTimer* m_pTickTimer = nullptr;
    QString m_RestingStatus; // what the first panel shows when no work is announced
    QString m_ToolStatus;    // what a module tool that still waits announced
    MliftToolHandle m_IdentifyCall;
    MliftToolHandle m_ConvertCall;

    // The window's parts; each is a class of its own, found by the tests under its object name.
    TMainActions* m_pActions = nullptr;
    TInstrumentTree* TreeViewMain = nullptr;
    TModulePane* PageControlModule = nullptr;
    TUpdateListView* PanelUpdate = nullptr;
    QWidget* PanelMain = nullptr;
    QSplitter* SplitterUpdate = nullptr;
    QSplitter* SplitterTree = nullptr;
    QStackedWidget* DetailsBox = nullptr;
    TAllInstrumentsPane* PaneAllInstruments = nullptr;
    TInstrumentPane* PaneInstrument = nullptr;
    TReportPane* PaneReport = nullptr;
    // Status bar: messages, overall progress, elapsed time with the estimated time left.
    QLabel* StatusPanel0 = nullptr;
    QProgressBar* ProgressBarOverall = nullptr;
    QLabel* StatusPanelElapsed = nullptr;
    QString m_RunStatus; // the run's last status text, shown again when no wait is to be told
};
