#pragma once
// The main window of the operator program: the instrument tree with its detail panes, the list of what
// is selected for update with the progress of a running update, the commands (actions) with the rule
// that enables them, the status bar and the window settings kept in "Mlift.ini".

#include "operator/MliftOperator.hpp"
#include "support/ZelFWError.hpp"

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QTableWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class ZelFWConfig;
class ZelFWFilesInfo;
class ZelFWReporter;
class TDlgDLResults;

// What a module node of the tree stands for.
enum TNodeKind : int {
    nkRoot = 0,
    nkInstrument = 1,
    nkModule = 2,
    nkBootModule = 3,
    nkControlModule = 4,
};

// The description of a module node: which firmware file kind and system it takes, and its module.
struct sNodeModInfo {
    int Kind = 0;   // 1 a module's own firmware, 2 the control module, 0 not filled
    int System = 0; // 1 runs its resident system, 2 its main system (also the control module), 3 CAN slave
    QString ModuleType;
    QString Target;
    QString Revision;
    QString Build;
    MliftModuleRef Module;
};

class TFormMain : public QMainWindow, public MliftOperatorListener {
    Q_OBJECT
public:
    // Roles of the tree's node data.
    static constexpr int kRoleKind = Qt::UserRole + 1;
    static constexpr int kRoleInstrument = Qt::UserRole + 2;
    static constexpr int kRoleModule = Qt::UserRole + 3;
    static constexpr int kRoleImage = Qt::UserRole + 4;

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

    // The level of a node: 0 root, 1 instrument, 2 module; -1 for none.
    static int NodeLevel(const QTreeWidgetItem* node);
    static int NodeImageIndex(const QTreeWidgetItem* node);
    // The instrument node of that name, or the first module node with that text below it.
    QTreeWidgetItem* FindModuleNode(const QString& moduleText, const QString& instrument) const;
    // Recomputes an instrument node's children and images from the core.
    void RefreshNode(QTreeWidgetItem* node);
    // Describes a module node; false for other nodes.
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
    void LoadRevisionHistory();
    // False (after telling the operator why) while the file lists are blocked by a waiting boot module.
    bool FileListsOpen();
    // The chosen entry of a "Filename" list (main or resident) becomes the system's file and is
    // selected; a list with nothing chosen unselects.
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

    // Actions, by the names the manual uses.
    QAction* ActionConnect = nullptr;
    QAction* ActionDisconnect = nullptr;
    QAction* ActionToggleUpdate = nullptr;
    QAction* ActionRunUpgrade = nullptr;
    QAction* ActionCancelUpgrade = nullptr;
    QAction* ActionConfigDirs = nullptr;
    QAction* ActionAddInstrument = nullptr;
    QAction* ActionDeleteInstrument = nullptr;
    QAction* ActionModifyInstrument = nullptr;
    QAction* ActionIdentifyModule = nullptr;
    QAction* ActionSupportTessaro = nullptr;
    QAction* ActionHelpOnLiftup = nullptr;
    QAction* ActionAbout = nullptr;
    QAction* ActionExit = nullptr;
    QAction* ActionFileRunReport = nullptr;

    // Controls.
    QTreeWidget* TreeViewMain = nullptr;
    QWidget* PanelMain = nullptr;
    QWidget* PanelUpdate = nullptr;
    QSplitter* SplitterUpdate = nullptr;
    QSplitter* SplitterTree = nullptr;
    QStackedWidget* DetailsBox = nullptr;
    // All instruments pane.
    QWidget* PaneAllInstruments = nullptr;
    QLabel* LabelNoInstruments = nullptr;
    QTableWidget* StringGridAllInstruments = nullptr;
    // Instrument pane.
    QWidget* PaneInstrument = nullptr;
    QLineEdit* EditInstrumentName = nullptr;
    QLineEdit* EditInstrumentAddress = nullptr;
    QLabel* LabelNotConnected = nullptr;
    QTableWidget* StringGridInstrumentModules = nullptr;
    // Module pane.
    QTabWidget* PageControlModule = nullptr;
    QLineEdit* EditModuleID = nullptr;
    QLineEdit* EditMainRev = nullptr;
    QLineEdit* EditMainBuild = nullptr;
    QLineEdit* EditResidentRev = nullptr;
    QLineEdit* EditResidentBuild = nullptr;
    QGroupBox* GroupUpdateMain = nullptr;
    QGroupBox* GroupUpdateResident = nullptr;
    QCheckBox* CheckBoxUpdateMain = nullptr;
    QCheckBox* CheckBoxUpdateResident = nullptr;
    QComboBox* ComboBoxMainFile = nullptr;
    QComboBox* ComboBoxResidentFile = nullptr;
    QLineEdit* EditMainFileRev = nullptr;
    QLineEdit* EditMainFileBuild = nullptr;
    QLineEdit* EditResidentFileRev = nullptr;
    QLineEdit* EditResidentFileBuild = nullptr;
    QWidget* TabSheetMoreInfo = nullptr;
    QPlainTextEdit* MemoBoardInfo = nullptr;
    QTableWidget* StringGridRevHistory = nullptr;
    // Update list.
    QTableWidget* StringGridUpgradeModules = nullptr;
    // Status bar: messages, overall progress, elapsed time, estimated time left.
    QLabel* StatusPanel0 = nullptr;
    QProgressBar* ProgressBarOverall = nullptr;
    QLabel* StatusPanelElapsed = nullptr;
    QLabel* StatusPanelETA = nullptr;
    // Menus the tree opens.
    QMenu* PopupMenuInstrument = nullptr;
    QMenu* PopupMenuModule = nullptr;
    QMenu* PopupMenuFWFile = nullptr;
    QAction* MenuItemBrowseFW = nullptr;
    QAction* MenuItemSendInstruction = nullptr;
    QAction* MenuItemConvertSeparator = nullptr;
    QAction* MenuItemConvert[4] = {};

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateActions();
    void CreateMenusAndToolbar();
    void CreateCentralArea();
    QWidget* CreateAllInstrumentsPane();
    QWidget* CreateInstrumentPane();
    QWidget* CreateModulePane();
    void CreateUpdateList();
    void CreateStatusBar();
    QAction* MakeAction(const char* name, const QString& caption, const QString& hint);
    // Runs a command under the guard that drops a second command started while one runs.
    void Guard(QAction* action, const std::function<void()>& handler);
    void Bind(QAction* action, void (TFormMain::*handler)());

    void ActionFileRunReportExecute();
    void ActionExitExecute();
    void ActionHelpOnLiftupExecute();
    void ActionAboutExecute();
    void ActionSupportTessaroExecute();

    void ReadWindowSettings();
    void TreeViewMainChange();
    void TreeContextMenu(const QPoint& at);
    void ShowAllInstruments();
    void ShowInstrument(QTreeWidgetItem* node);
    void ShowModule(QTreeWidgetItem* node);
    void FillFileGroup(bool mainList);
    void SetUpdateColumnWidths();
    void RefreshImages();
    void FinishUpdate();
    QTreeWidgetItem* FindInstrumentNode(const QString& name) const;
    bool IsRowOf(const TUpdateRow& row, const QTreeWidgetItem* node) const;
    TUpdateSystem ListSystem(bool mainList) const;
    QString FullFilePath(const QString& file);
    double Scale() const;
    void ShowError(ZelFWResult code);

    MliftOperator m_Operator;
    ZelFWConfig* m_pConfig = nullptr;
    ZelFWReporter* m_pReporter = nullptr;
    QString m_ReportFile;
    ZelFWResult m_InitResult = 0;
    QAction* m_pCurrentAction = nullptr;
    sNodeModInfo m_ModInfo;
    std::vector<TSummaryRow> m_LastSummary;
    bool m_bClosed = false;
    bool m_bCloseWhenDone = false;
    bool m_bFilling = false;
    int m_GridPos = 180;
    int m_ProgressShown = 0;
    QTimer* m_pTickTimer = nullptr;
};

// The default row height of a grid: 150 percent of its font's height, so that rows grow with the font.
void SetGridRowHeight(QTableWidget* grid, int percent);
