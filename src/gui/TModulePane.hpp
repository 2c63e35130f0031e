#pragma once
// The module's page of the details: its current firmware, the files it can be updated with (main and
// resident system) and its revision history. Choosing a file or ticking a system selects it in the core.

#include "gui/TInstrumentTree.hpp"

#include <QTabWidget>
#include <map>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class TToolWait;
class QTableWidget;
class QTreeWidgetItem;
class ZelFWReporter;

class TModulePane : public QTabWidget {
    Q_OBJECT
public:
    // The pane's "Identify" button runs, and is enabled like, that action.
    TModulePane(MliftOperator& op, const TInstrumentTree& tree, QAction* identify, QWidget* parent = nullptr);

    // Where warnings about a chosen file go (null: nowhere).
    void SetReporter(ZelFWReporter* reporter) { m_pReporter = reporter; }
    // Shows the module of that node; a node that is not a module node leaves the pane as it is.
    void ShowModule(const QTreeWidgetItem* node);
    // The file groups again from the core, after the module was selected or unselected elsewhere.
    void RefreshFileGroups();
    // Asks the module for its revision history; the page shows a busy bar until the answer fills it.
    void LoadRevisionHistory();
    // Stops waiting for the revision history asked for last.
    void CancelRevisionHistory();
    [[nodiscard]] bool IsLoadingRevisionHistory() const;
    // False (after telling the operator why) while the file lists are blocked by a waiting boot module.
    bool FileListsOpen();
    // The chosen entry of a "Filename" list (main or resident) becomes the system's file and is
    // selected; a list with nothing chosen unselects.
    void FileChosen(bool mainList);
    void CheckBoxClicked(bool mainList);
    void BrowseForFirmwareFile(bool mainList);

signals:
    // A system was ticked or unticked on the pane.
    void SelectionChanged();

private:
    QGroupBox* CreateUpdateGroup(QWidget* parent, const QString& title, bool mainList);
    void FillFileGroup(bool mainList);
    [[nodiscard]] TUpdateSystem ListSystem(bool mainList) const;
    [[nodiscard]] QString FullFilePath(const QString& file) const;
    [[nodiscard]] bool IsShown() const { return !isHidden(); }
    void RevisionHistoryArrived(const MliftHistoryResult& result);
    // The file a system shows while it is not selected: the one it had when it was unticked.
    [[nodiscard]] std::string KeptFileKey(TUpdateSystem system) const;

    MliftOperator& m_Operator;
    const TInstrumentTree& m_Tree;
    ZelFWReporter* m_pReporter = nullptr;
    sNodeModInfo m_ModInfo;
    bool m_bFilling = false;
    MliftModuleRef m_HistoryModule; // whose history was asked for last
    std::map<std::string, QString> m_KeptFiles;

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
    TToolWait* PanelHistoryWait = nullptr;
    QMenu* PopupMenuFWFile = nullptr;
    QAction* MenuItemBrowseFW = nullptr;
};
