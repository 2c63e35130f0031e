/*
 * Creates the window's commands as actions, places them in the menus, toolbar and popup menus, and
 * switches them on or off by the state the window passes in. The constructor fixes the order:
 * actions first, then icons and menus, since the later steps use the action pointers. Where a menu
 * or the toolbar needs another caption or hint, it gets an alias that triggers the real action and
 * copies its enabled state. Enable therefore touches the real actions only, and a command needs to
 * be connected just once, to the real action.
 */
#include "gui/TMainActions.hpp"

#include "gui/TNodeImages.hpp"
#include "gui/TWidgetKit.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

// As a child of the window this object is deleted with it, and the actions and aliases, which are
// its own children, go along.
TMainActions::TMainActions(QMainWindow* window) : QObject(window) {
    setObjectName(QStringLiteral("MainActions"));
    CreateActions(window);
    CreateMenusAndToolbar(window);
    CreatePopupMenus(window);
}

void TMainActions::CreateActions(QMainWindow* window) {
    // Every action with its caption, hint and key (the commands used most have one; every other
    // command is in a menu).
    struct sActionRow {
        // Pointer to the member that receives the action. A new command needs its member in the
        // header, a row here and a place in both branches of Enable.
        QAction* TMainActions::*Member;
        const char* Name;
        const char* Caption;
        const char* Hint;
        // An empty sequence means that the command has no key.
        QKeySequence Key;
    };
    const sActionRow rows[] = {
        {&TMainActions::ActionConnect, "ActionConnect", "&Connect", "Connects Instrument(s)",
         QKeySequence(QStringLiteral("Ctrl+K"))},
        {&TMainActions::ActionDisconnect, "ActionDisconnect", "&Disconnect", "Disconnect Instrument(s)",
         QKeySequence(QStringLiteral("Ctrl+Shift+K"))},
        {&TMainActions::ActionToggleUpdate, "ActionToggleUpdate", "&Select for Update", "Select for Update",
         QKeySequence(Qt::Key_Space)},
        {&TMainActions::ActionRunUpgrade, "ActionRunUpgrade", "&Start Update",
         "Start the update for all selected modules", QKeySequence(QStringLiteral("Ctrl+U"))},
        {&TMainActions::ActionCancelUpgrade, "ActionCancelUpgrade", "&Cancel Update",
         "Cancel update for all modules", QKeySequence(QStringLiteral("Ctrl+Shift+U"))},
        {&TMainActions::ActionConfigDirs, "ActionConfigDirs", "&Configure Directories",
         "Configure Directories", QKeySequence()},
        {&TMainActions::ActionAddInstrument, "ActionAddInstrument", "&Add Instrument", "Add Instrument",
         QKeySequence(Qt::Key_Insert)},
        {&TMainActions::ActionDeleteInstrument, "ActionDeleteInstrument", "&Delete Instrument",
         "Delete Instrument", QKeySequence(QStringLiteral("Ctrl+Del"))},
        {&TMainActions::ActionModifyInstrument, "ActionModifyInstrument", "&Modify Instrument",
         "Modify Instrument", QKeySequence(Qt::Key_F2)},
        {&TMainActions::ActionIdentifyModule, "ActionIdentifyModule", "&Identify Module", "Identify Module",
         QKeySequence()},
        {&TMainActions::ActionSupportTessaro, "ActionSupportTessaro", "&Support Control Module",
         "Support Update of the Control Module", QKeySequence()},
        {&TMainActions::ActionHelpOnLiftup, "ActionHelpOnLiftup", "&Help on Mlift", "",
         QKeySequence(Qt::Key_F1)},
        {&TMainActions::ActionAbout, "ActionAbout", "&About", "", QKeySequence()},
        {&TMainActions::ActionExit, "ActionExit", "&Exit", "Quit the Application",
         QKeySequence(QStringLiteral("Ctrl+Q"))},
        {&TMainActions::ActionFileRunReport, "ActionFileRunReport", "Open &Protocol File", "Open Report File",
         QKeySequence(QStringLiteral("Ctrl+P"))},
    };
    for (const sActionRow& row : rows) {
        auto* a = new QAction(QString::fromUtf8(row.Caption), this);
        a->setObjectName(QLatin1String(row.Name));
        // With no hint set, Qt derives the tooltip from the caption, so an empty hint must not be
        // written over it.
        if (*row.Hint != '\0') {
            a->setToolTip(QString::fromUtf8(row.Hint));
        }
        // Commands start disabled and stay so until the first call of Enable.
        a->setEnabled(false);
        a->setShortcut(row.Key);
        // The window takes the keys.
        window->addAction(a);
        this->*row.Member = a;
    }
    ActionSupportTessaro->setCheckable(true);
    // The help key works from every window of the application, also while a dialog is active.
    ActionHelpOnLiftup->setShortcutContext(Qt::ApplicationShortcut);
    // Space is also the key that presses buttons and ticks boxes, so this action takes it only
    // while the focus is in a widget that holds the action or in one of that widget's children.
    ActionToggleUpdate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
}

namespace {
// An entry of a menu or the toolbar that carries its own caption but runs, and is enabled like, an
// action of the window.
QAction* Alias(QObject* parent, QAction* target, const QString& caption, const QString& hint) {
    // The icon is copied once, here. An icon given to the target later does not reach the alias.
    auto* a = new QAction(target->icon(), caption, parent);
    a->setToolTip(hint.isEmpty() ? target->toolTip() : hint);
    a->setEnabled(target->isEnabled());
    // The changed signal also comes for captions, icons and hints, but only the enabled state is
    // copied, so the alias keeps its own texts. With the alias as context the connection ends when
    // the alias is deleted.
    QObject::connect(target, &QAction::changed, a, [a, target] { a->setEnabled(target->isEnabled()); });
    // The alias does nothing itself: the target emits triggered as if it had been chosen directly,
    // and a disabled target ignores the call.
    QObject::connect(a, &QAction::triggered, target, &QAction::trigger);
    return a;
}
} // namespace

void TMainActions::CreateMenusAndToolbar(QMainWindow* window) {
    // The icons must be set before the first alias is made, because Alias copies them.
    ActionConnect->setIcon(ToolImage(QStringLiteral("connect")));
    ActionDisconnect->setIcon(ToolImage(QStringLiteral("disconnect")));
    ActionToggleUpdate->setIcon(ToolImage(QStringLiteral("select")));
    ActionRunUpgrade->setIcon(ToolImage(QStringLiteral("start")));
    ActionCancelUpgrade->setIcon(ToolImage(QStringLiteral("cancel")));
    ActionAddInstrument->setIcon(ToolImage(QStringLiteral("add")));
    ActionDeleteInstrument->setIcon(ToolImage(QStringLiteral("remove")));
    ActionModifyInstrument->setIcon(ToolImage(QStringLiteral("modify")));
    ActionConfigDirs->setIcon(ToolImage(QStringLiteral("dirs")));
    ActionFileRunReport->setIcon(ToolImage(QStringLiteral("report")));

    auto* toolbar = window->addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("ToolBarMain"));
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(22, 22) * GuiScale(window));
    QAction* toggleAlias = Alias(this, ActionToggleUpdate, QStringLiteral("&Select / Unselect"),
                                 QStringLiteral("Select / unselect an instrument or module for update"));
    QAction* deleteAlias = Alias(this, ActionDeleteInstrument, QStringLiteral("&Remove Instrument"),
                                 QStringLiteral("Remove Instrument"));
    QAction* runAlias = Alias(this, ActionRunUpgrade, QStringLiteral("Start &Update"),
                              QStringLiteral("Start to update selected modules"));
    // Here the caption is the same and only the hint differs from the action's own.
    QAction* connectAlias =
        Alias(this, ActionConnect, ActionConnect->text(), QStringLiteral("Connect to Instrument"));
    QAction* disconnectAlias =
        Alias(this, ActionDisconnect, ActionDisconnect->text(), QStringLiteral("Disconnect from Instrument"));
    QAction* reportAlias =
        Alias(this, ActionFileRunReport, ActionFileRunReport->text(), QStringLiteral("Open Protocol File"));
    toolbar->addAction(connectAlias);
    toolbar->addAction(disconnectAlias);
    toolbar->addSeparator();
    toolbar->addAction(toggleAlias);
    toolbar->addAction(runAlias);
    // Actions whose caption and hint suit the toolbar go in directly, without an alias.
    toolbar->addAction(ActionCancelUpgrade);
    toolbar->addSeparator();
    toolbar->addAction(ActionAddInstrument);
    toolbar->addAction(deleteAlias);
    toolbar->addAction(ActionModifyInstrument);
    toolbar->addSeparator();
    toolbar->addAction(ActionConfigDirs);
    toolbar->addSeparator();
    toolbar->addAction(reportAlias);

    QMenu* file = window->menuBar()->addMenu(QStringLiteral("&File"));
    MenuFile = file;
    file->addAction(ActionFileRunReport);
    file->addAction(ActionExit);
    QMenu* action = window->menuBar()->addMenu(QStringLiteral("&Action"));
    action->addAction(ActionConnect);
    action->addAction(ActionDisconnect);
    action->addSeparator();
    // The empty hint makes the alias take over the tooltip of its target.
    action->addAction(Alias(this, ActionToggleUpdate, QStringLiteral("&Select / Unselect"), QString()));
    action->addAction(ActionRunUpgrade);
    action->addAction(ActionCancelUpgrade);
    action->addSeparator();
    action->addAction(ActionIdentifyModule);
    QMenu* options = window->menuBar()->addMenu(QStringLiteral("&Options"));
    options->addAction(ActionConfigDirs);
    options->addSeparator();
    options->addAction(ActionAddInstrument);
    options->addAction(Alias(this, ActionDeleteInstrument, QStringLiteral("&Remove Instrument"), QString()));
    options->addAction(ActionModifyInstrument);
    options->addSeparator();
    options->addAction(ActionSupportTessaro);
    QMenu* help = window->menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* helpAlias = Alias(this, ActionHelpOnLiftup, QStringLiteral("Mlift &Help"), QString());
    // The key is set so that the menu shows it. With the usual window context two enabled actions
    // would claim F1, and Qt runs neither when a key is ambiguous.
    helpAlias->setShortcut(ActionHelpOnLiftup->shortcut());
    helpAlias->setShortcutContext(Qt::WidgetShortcut); // the key itself belongs to the action
    help->addAction(helpAlias);
    help->addAction(ActionAbout);
    // Qt menus do not show tooltips unless told to, and the hints would stay unseen.
    for (QMenu* m : {file, action, options, help}) {
        m->setToolTipsVisible(true);
    }
}

void TMainActions::CreatePopupMenus(QMainWindow* window) {
    PopupMenuInstrument = new QMenu(window);
    PopupMenuInstrument->setObjectName(QStringLiteral("PopupMenuInstrument"));
    PopupMenuInstrument->addAction(ActionConnect);
    PopupMenuInstrument->addAction(ActionDisconnect);
    PopupMenuInstrument->addSeparator();
    // The popup menus use the real actions, so a call of Enable also decides what they offer.
    PopupMenuInstrument->addAction(ActionToggleUpdate);
    PopupMenuModule = new QMenu(window);
    PopupMenuModule->setObjectName(QStringLiteral("PopupMenuModule"));
    PopupMenuModule->addAction(ActionToggleUpdate);
    PopupMenuModule->addAction(ActionIdentifyModule);
    MenuItemConvertSeparator = PopupMenuModule->addSeparator();
    MenuItemSendInstruction = PopupMenuModule->addAction(QStringLiteral("Send Instruction"));
    MenuItemSendInstruction->setObjectName(QStringLiteral("MenuItemSendInstruction"));
    // The entries are named "Convert1" to "Convert4" for indexes 0 to 3. They, the separator and
    // "Send Instruction" stay hidden until code holding these public pointers shows them.
    for (int i = 0; i < 4; ++i) {
        MenuItemConvert[i] = PopupMenuModule->addAction(QStringLiteral("Convert%1").arg(i + 1));
        MenuItemConvert[i]->setObjectName(QStringLiteral("MenuItemConvert%1").arg(i + 1));
        MenuItemConvert[i]->setVisible(false);
    }
    MenuItemConvertSeparator->setVisible(false);
    MenuItemSendInstruction->setVisible(false);
}

// Each branch sets all fifteen actions, so nothing is left over from an earlier state. An action
// missing from one branch would keep whatever the last call of the other gave it.
void TMainActions::Enable(const sState& state) {
    // During an update only help, about, cancel and exit remain, whatever node is selected; the
    // other fields of the state are not looked at.
    if (state.Updating) {
        ActionFileRunReport->setEnabled(false);
        for (QAction* a : {ActionHelpOnLiftup, ActionAbout, ActionCancelUpgrade, ActionExit}) {
            a->setEnabled(true);
        }
        for (QAction* a : {ActionConfigDirs, ActionAddInstrument, ActionDeleteInstrument,
                           ActionModifyInstrument, ActionConnect, ActionDisconnect, ActionToggleUpdate,
                           ActionRunUpgrade, ActionIdentifyModule, ActionSupportTessaro}) {
            a->setEnabled(false);
        }
        return;
    }
    for (QAction* a : {ActionSupportTessaro, ActionFileRunReport, ActionExit, ActionAbout, ActionConfigDirs,
                       ActionHelpOnLiftup}) {
        a->setEnabled(true);
    }
    ActionRunUpgrade->setEnabled(state.CanRun);
    const int level = state.Level;
    // Level 0 also stands for no selection, so an instrument can be added with nothing selected,
    // but not from a module node.
    ActionAddInstrument->setEnabled(level <= 1);
    ActionDeleteInstrument->setEnabled(level == 1);
    ActionModifyInstrument->setEnabled(level == 1);
    // At the root the command covers the whole list: with 3 instruments and 2 connected both
    // Connect and Disconnect are on, with 3 of 3 only Disconnect, and with none neither. On an
    // instrument exactly one of the two is on, and on a module neither.
    ActionConnect->setEnabled(level == 0 ? (state.Instruments > 0 && state.Connected < state.Instruments)
                                         : level == 1 && !state.NodeConnected);
    ActionDisconnect->setEnabled(level == 0 ? state.Connected > 0 : level == 1 && state.NodeConnected);
    // A module node needs no further check, since the tree lists modules for connected instruments
    // only.
    ActionToggleUpdate->setEnabled(level == 0   ? state.Connected > 0
                                   : level == 1 ? state.NodeConnected
                                                : level == 2);
    ActionIdentifyModule->setEnabled(level == 2 && state.IdentifiableModule);
    ActionCancelUpgrade->setEnabled(false);
}
