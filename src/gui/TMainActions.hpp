#pragma once
// The commands of the main window as actions, where they are offered (menus, toolbar, the tree's popup
// menus, keys) and the rule that enables them. What a command does stays with the window.

#include <QObject>

class QAction;
class QMainWindow;
class QMenu;

class TMainActions : public QObject {
    Q_OBJECT
public:
    // What the enabling rule looks at.
    struct sState {
        bool Updating = false;
        bool CanRun = false;             // the update list has rows that can run
        int Level = 0;                   // of the selected node: 0 root (or none), 1 instrument, 2 module
        bool IdentifiableModule = false; // a module node (not a boot or control module)
        int Instruments = 0;
        int Connected = 0;
        bool NodeConnected = false; // the selected instrument node's instrument
    };

    // Creates the actions, the window's menus and toolbar, and the popup menus (all children of the
    // window, which also takes the actions' keys).
    explicit TMainActions(QMainWindow* window);

    void Enable(const sState& state);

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

    // The main menu's "File", where the window adds its panes' switches.
    QMenu* MenuFile = nullptr;
    // Menus the tree opens.
    QMenu* PopupMenuInstrument = nullptr;
    QMenu* PopupMenuModule = nullptr;
    QAction* MenuItemSendInstruction = nullptr;
    QAction* MenuItemConvertSeparator = nullptr;
    QAction* MenuItemConvert[4] = {};

private:
    void CreateActions(QMainWindow* window);
    void CreateMenusAndToolbar(QMainWindow* window);
    void CreatePopupMenus(QMainWindow* window);
};
