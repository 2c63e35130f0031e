#pragma once
// The main window of the operator program: the instrument tree with its detail panes, the list of what
// is selected for update with the progress of a running update, the commands (actions) with the rule
// that enables them, the status bar and the window settings kept in "Mlift.ini".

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

// One configured instrument as the window shows it.
struct TInstrumentEntry {
    QString Name;
    QString Address;
    bool Connected = false;
};

class TFormMain : public QMainWindow {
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

    // The level of a node: 0 root, 1 instrument, 2 module; -1 for none.
    static int NodeLevel(const QTreeWidgetItem* node);
    [[nodiscard]] const std::vector<TInstrumentEntry>& Instruments() const { return m_Instruments; }
    [[nodiscard]] bool IsUpdating() const { return m_bUpdating; }
    [[nodiscard]] QString HelpDocumentPath() const;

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

    void ActionAddInstrumentExecute();
    void ActionModifyInstrumentExecute();
    void ActionDeleteInstrumentExecute();
    void ActionConfigDirsExecute();
    void ActionFileRunReportExecute();
    void ActionExitExecute();
    void ActionHelpOnLiftupExecute();
    void ActionAboutExecute();
    void ActionSupportTessaroExecute();

    ZelFWResult CreateInstruments();
    ZelFWResult CreateFilesInfo();
    void ReadWindowSettings();
    void TreeViewMainChange();
    void TreeContextMenu(const QPoint& at);
    void ShowAllInstruments();
    void ShowInstrument(QTreeWidgetItem* node);
    void SetUpdateColumnWidths();
    QTreeWidgetItem* FindInstrumentNode(const QString& name) const;
    int InstrumentIndex(const QString& name) const;
    double Scale() const;
    void ShowError(ZelFWResult code);

    ZelFWConfig* m_pConfig = nullptr;
    ZelFWReporter* m_pReporter = nullptr;
    std::unique_ptr<ZelFWFilesInfo> m_pFilesInfo;
    std::vector<TInstrumentEntry> m_Instruments;
    QString m_ReportFile;
    ZelFWResult m_InitResult = 0;
    QAction* m_pCurrentAction = nullptr;
    bool m_bUpdating = false;
    bool m_bSimulate = false;
    bool m_bSupportTessaro = false;
    bool m_bClosed = false;
    int m_GridPos = 180;
    QTimer* m_pElapsedTimer = nullptr;
};

// The default row height of a grid: 150 percent of its font's height, so that rows grow with the font.
void SetGridRowHeight(QTableWidget* grid, int percent);
