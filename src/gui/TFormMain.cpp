#include "gui/TFormMain.hpp"

#include "gui/TDlgConfigDirs.hpp"
#include "gui/TFormModifyInstrument.hpp"
#include "gui/THourGlass.hpp"
#include "gui/TNodeImages.hpp"
#include "gui/TProgressDelegate.hpp"
#include "gui/TStatusMessage.hpp"
#include "support/ZelFWAbout.hpp"
#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr int kRoleLevel = Qt::UserRole + 1;

QString Res(int id) {
    std::string text;
    ZelFWGetResourceString(id, text);
    return QString::fromStdString(text);
}

int ToIntDefault(const std::string& text, int def) {
    bool ok = false;
    const int v = QString::fromStdString(text).trimmed().toInt(&ok);
    return ok ? v : def;
}

QLineEdit* ReadOnlyField(QWidget* parent, const char* name, int chars) {
    auto* e = new QLineEdit(parent);
    e->setReadOnly(true);
    e->setObjectName(QLatin1String(name));
    e->setMinimumWidth(e->fontMetrics().averageCharWidth() * chars);
    e->setFocusPolicy(Qt::ClickFocus);
    return e;
}

QTableWidget* MakeGrid(QWidget* parent, const char* name, const QStringList& headers) {
    auto* g = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    g->setObjectName(QLatin1String(name));
    g->setHorizontalHeaderLabels(headers);
    g->verticalHeader()->hide();
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setSelectionBehavior(QAbstractItemView::SelectRows);
    g->setSelectionMode(QAbstractItemView::SingleSelection);
    g->horizontalHeader()->setHighlightSections(false);
    g->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    g->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    g->setWordWrap(false);
    return g;
}

// Leaving a grid leaves no cell marked: a grid only shows data, it is never a selection.
class TGridExitFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            if (auto* grid = qobject_cast<QTableWidget*>(watched)) {
                grid->clearSelection();
                grid->setCurrentItem(nullptr);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

void AddRow(QTableWidget* grid, const QStringList& cells) {
    const int row = grid->rowCount();
    grid->insertRow(row);
    for (int c = 0; c < cells.size() && c < grid->columnCount(); ++c) {
        grid->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

} // namespace

void SetGridRowHeight(QTableWidget* grid, int percent) {
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() * percent / 100);
    grid->verticalHeader()->setMinimumSectionSize(1);
}

TFormMain::TFormMain() {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Modulift"));
    setWindowIcon(NodeImage(niRoot));
    CreateActions();
    CreateMenusAndToolbar();
    CreateCentralArea();
    CreateStatusBar();
    m_pElapsedTimer = new QTimer(this);
    m_pElapsedTimer->setInterval(1000);
    resize(680, 580);
    m_InitResult = InitMainWindow();
}

TFormMain::~TFormMain() = default;

double TFormMain::Scale() const {
    // Sizes were laid out for an 8-point font 13 pixels high; they grow with the font in use.
    return std::max(1.0, fontMetrics().height() / 13.0);
}

QAction* TFormMain::MakeAction(const char* name, const QString& caption, const QString& hint) {
    auto* a = new QAction(caption, this);
    a->setObjectName(QLatin1String(name));
    if (!hint.isEmpty()) {
        a->setToolTip(hint);
    }
    a->setEnabled(false);
    return a;
}

void TFormMain::CreateActions() {
    ActionConnect = MakeAction("ActionConnect", QStringLiteral("&Connect"), QStringLiteral("Connects Instrument(s)"));
    ActionDisconnect =
        MakeAction("ActionDisconnect", QStringLiteral("&Disconnect"), QStringLiteral("Disconnect Instrument(s)"));
    ActionToggleUpdate =
        MakeAction("ActionToggleUpdate", QStringLiteral("&Select for Update"), QStringLiteral("Select for Update"));
    ActionRunUpgrade = MakeAction("ActionRunUpgrade", QStringLiteral("&Start Update"),
                                  QStringLiteral("Start the update for all selected modules"));
    ActionCancelUpgrade = MakeAction("ActionCancelUpgrade", QStringLiteral("&Cancel Update"),
                                     QStringLiteral("Cancel update for all modules"));
    ActionConfigDirs = MakeAction("ActionConfigDirs", QStringLiteral("&Configure Directories"),
                                  QStringLiteral("Configure Directories"));
    ActionAddInstrument =
        MakeAction("ActionAddInstrument", QStringLiteral("&Add Instrument"), QStringLiteral("Add Instrument"));
    ActionDeleteInstrument = MakeAction("ActionDeleteInstrument", QStringLiteral("&Delete Instrument"),
                                        QStringLiteral("Delete Instrument"));
    ActionModifyInstrument = MakeAction("ActionModifyInstrument", QStringLiteral("&Modify Instrument"),
                                        QStringLiteral("Modify Instrument"));
    ActionIdentifyModule =
        MakeAction("ActionIdentifyModule", QStringLiteral("&Identify Module"), QStringLiteral("Identify Module"));
    ActionSupportTessaro = MakeAction("ActionSupportTessaro", QStringLiteral("&Support Control Module"),
                                      QStringLiteral("Support Update of the Control Module"));
    ActionSupportTessaro->setCheckable(true);
    ActionHelpOnLiftup = MakeAction("ActionHelpOnLiftup", QStringLiteral("&Help on Mlift"), QString());
    ActionAbout = MakeAction("ActionAbout", QStringLiteral("&About"), QString());
    ActionExit = MakeAction("ActionExit", QStringLiteral("&Exit"), QStringLiteral("Quit the Application"));
    ActionFileRunReport = MakeAction("ActionFileRunReport", QStringLiteral("Open &Protocol File"),
                                     QStringLiteral("Open Report File"));

    // Keys for the commands used most; every other command is in a menu.
    ActionHelpOnLiftup->setShortcut(QKeySequence(Qt::Key_F1));
    ActionHelpOnLiftup->setShortcutContext(Qt::ApplicationShortcut);
    ActionExit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    ActionConnect->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
    ActionDisconnect->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+K")));
    ActionToggleUpdate->setShortcut(QKeySequence(Qt::Key_Space));
    ActionToggleUpdate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    ActionRunUpgrade->setShortcut(QKeySequence(QStringLiteral("Ctrl+U")));
    ActionCancelUpgrade->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+U")));
    ActionAddInstrument->setShortcut(QKeySequence(Qt::Key_Insert));
    ActionDeleteInstrument->setShortcut(QKeySequence(QStringLiteral("Ctrl+Del")));
    ActionModifyInstrument->setShortcut(QKeySequence(Qt::Key_F2));
    ActionFileRunReport->setShortcut(QKeySequence(QStringLiteral("Ctrl+P")));
    for (QAction* a : findChildren<QAction*>()) {
        if (!a->shortcut().isEmpty() && a->shortcutContext() == Qt::WindowShortcut) {
            a->setShortcutContext(Qt::WindowShortcut);
        }
        addAction(a);
    }

    Bind(ActionAddInstrument, &TFormMain::ActionAddInstrumentExecute);
    Bind(ActionModifyInstrument, &TFormMain::ActionModifyInstrumentExecute);
    Bind(ActionDeleteInstrument, &TFormMain::ActionDeleteInstrumentExecute);
    Bind(ActionConfigDirs, &TFormMain::ActionConfigDirsExecute);
    Bind(ActionFileRunReport, &TFormMain::ActionFileRunReportExecute);
    Bind(ActionExit, &TFormMain::ActionExitExecute);
    Bind(ActionHelpOnLiftup, &TFormMain::ActionHelpOnLiftupExecute);
    Bind(ActionAbout, &TFormMain::ActionAboutExecute);
    Bind(ActionSupportTessaro, &TFormMain::ActionSupportTessaroExecute);
}

void TFormMain::Bind(QAction* action, void (TFormMain::*handler)()) {
    connect(action, &QAction::triggered, this, [this, action, handler] { Guard(action, [this, handler] { (this->*handler)(); }); });
}

void TFormMain::Guard(QAction* action, const std::function<void()>& handler) {
    // A command started while another runs (from events processed inside a long one) is dropped.
    if (m_pCurrentAction != nullptr) {
        return;
    }
    m_pCurrentAction = action;
    try {
        handler();
        UpdateActions();
    } catch (...) {
        // A failing command must not take the window down; the state it left is shown as it is.
    }
    m_pCurrentAction = nullptr;
}

namespace {
// An entry of a menu or the toolbar that carries its own caption but runs, and is enabled like, an
// action of the window.
QAction* Alias(QObject* parent, QAction* target, const QString& caption, const QString& hint) {
    auto* a = new QAction(target->icon(), caption, parent);
    a->setToolTip(hint.isEmpty() ? target->toolTip() : hint);
    a->setEnabled(target->isEnabled());
    QObject::connect(target, &QAction::changed, a, [a, target] { a->setEnabled(target->isEnabled()); });
    QObject::connect(a, &QAction::triggered, target, &QAction::trigger);
    return a;
}
} // namespace

void TFormMain::CreateMenusAndToolbar() {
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

    auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("ToolBarMain"));
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(22, 22) * Scale());
    QAction* toggleAlias = Alias(this, ActionToggleUpdate, QStringLiteral("&Select / Unselect"),
                                 QStringLiteral("Select / unselect an instrument or module for update"));
    QAction* deleteAlias = Alias(this, ActionDeleteInstrument, QStringLiteral("&Remove Instrument"),
                                 QStringLiteral("Remove Instrument"));
    QAction* runAlias = Alias(this, ActionRunUpgrade, QStringLiteral("Start &Update"),
                              QStringLiteral("Start to update selected modules"));
    QAction* connectAlias = Alias(this, ActionConnect, ActionConnect->text(), QStringLiteral("Connect to Instrument"));
    QAction* disconnectAlias =
        Alias(this, ActionDisconnect, ActionDisconnect->text(), QStringLiteral("Disconnect from Instrument"));
    QAction* reportAlias =
        Alias(this, ActionFileRunReport, ActionFileRunReport->text(), QStringLiteral("Open Protocol File"));
    toolbar->addAction(connectAlias);
    toolbar->addAction(disconnectAlias);
    toolbar->addSeparator();
    toolbar->addAction(toggleAlias);
    toolbar->addAction(runAlias);
    toolbar->addAction(ActionCancelUpgrade);
    toolbar->addSeparator();
    toolbar->addAction(ActionAddInstrument);
    toolbar->addAction(deleteAlias);
    toolbar->addAction(ActionModifyInstrument);
    toolbar->addSeparator();
    toolbar->addAction(ActionConfigDirs);
    toolbar->addSeparator();
    toolbar->addAction(reportAlias);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(ActionFileRunReport);
    file->addAction(ActionExit);
    QMenu* action = menuBar()->addMenu(QStringLiteral("&Action"));
    action->addAction(ActionConnect);
    action->addAction(ActionDisconnect);
    action->addSeparator();
    action->addAction(Alias(this, ActionToggleUpdate, QStringLiteral("&Select / Unselect"), QString()));
    action->addAction(ActionRunUpgrade);
    action->addAction(ActionCancelUpgrade);
    action->addSeparator();
    action->addAction(ActionIdentifyModule);
    QMenu* options = menuBar()->addMenu(QStringLiteral("&Options"));
    options->addAction(ActionConfigDirs);
    options->addSeparator();
    options->addAction(ActionAddInstrument);
    options->addAction(Alias(this, ActionDeleteInstrument, QStringLiteral("&Remove Instrument"), QString()));
    options->addAction(ActionModifyInstrument);
    options->addSeparator();
    options->addAction(ActionSupportTessaro);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* helpAlias = Alias(this, ActionHelpOnLiftup, QStringLiteral("Mlift &Help"), QString());
    helpAlias->setShortcut(ActionHelpOnLiftup->shortcut());
    helpAlias->setShortcutContext(Qt::WidgetShortcut); // the key itself belongs to the action
    help->addAction(helpAlias);
    help->addAction(ActionAbout);
    for (QMenu* m : {file, action, options, help}) {
        m->setToolTipsVisible(true);
    }

    PopupMenuInstrument = new QMenu(this);
    PopupMenuInstrument->addAction(ActionConnect);
    PopupMenuInstrument->addAction(ActionDisconnect);
    PopupMenuInstrument->addSeparator();
    PopupMenuInstrument->addAction(ActionToggleUpdate);
    PopupMenuModule = new QMenu(this);
    PopupMenuModule->addAction(ActionToggleUpdate);
    PopupMenuModule->addAction(ActionIdentifyModule);
    PopupMenuFWFile = new QMenu(this);
    MenuItemBrowseFW = PopupMenuFWFile->addAction(QStringLiteral("Browse for Firmware File..."));
}

void TFormMain::CreateCentralArea() {
    const double s = Scale();
    TreeViewMain = new QTreeWidget;
    TreeViewMain->setObjectName(QStringLiteral("TreeViewMain"));
    TreeViewMain->setHeaderHidden(true);
    TreeViewMain->setContextMenuPolicy(Qt::CustomContextMenu);
    TreeViewMain->setIconSize(QSize(18, 18) * s);
    connect(TreeViewMain, &QTreeWidget::currentItemChanged, this, [this] { TreeViewMainChange(); });
    connect(TreeViewMain, &QWidget::customContextMenuRequested, this, &TFormMain::TreeContextMenu);
    ActionToggleUpdate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    TreeViewMain->addAction(ActionToggleUpdate);

    DetailsBox = new QStackedWidget;
    DetailsBox->setObjectName(QStringLiteral("DetailsBox"));
    PaneAllInstruments = CreateAllInstrumentsPane();
    PaneInstrument = CreateInstrumentPane();
    QWidget* modulePane = CreateModulePane();
    DetailsBox->addWidget(PaneAllInstruments);
    DetailsBox->addWidget(PaneInstrument);
    DetailsBox->addWidget(modulePane);
    auto* detailsFrame = new QFrame;
    detailsFrame->setFrameShape(QFrame::StyledPanel);
    auto* detailsLayout = new QVBoxLayout(detailsFrame);
    detailsLayout->setContentsMargins(8, 8, 8, 8);
    detailsLayout->addWidget(DetailsBox);

    SplitterTree = new QSplitter(Qt::Horizontal);
    SplitterTree->setObjectName(QStringLiteral("SplitterTree"));
    SplitterTree->setHandleWidth(3);
    SplitterTree->setChildrenCollapsible(false);
    SplitterTree->addWidget(TreeViewMain);
    SplitterTree->addWidget(detailsFrame);
    SplitterTree->setStretchFactor(0, 0);
    SplitterTree->setStretchFactor(1, 1);
    SplitterTree->setSizes({static_cast<int>(241 * s), static_cast<int>(439 * s)});
    PanelMain = SplitterTree;

    CreateUpdateList();

    SplitterUpdate = new QSplitter(Qt::Vertical);
    SplitterUpdate->setObjectName(QStringLiteral("SplitterUpdate"));
    SplitterUpdate->setHandleWidth(3);
    SplitterUpdate->setChildrenCollapsible(false);
    SplitterUpdate->addWidget(PanelMain);
    SplitterUpdate->addWidget(PanelUpdate);
    SplitterUpdate->setStretchFactor(0, 1);
    SplitterUpdate->setStretchFactor(1, 0);
    PanelUpdate->setMinimumHeight(50);
    connect(SplitterUpdate, &QSplitter::splitterMoved, this, [this] {
        if (PanelUpdate->isVisible()) {
            m_GridPos = PanelUpdate->height();
        }
        SetUpdateColumnWidths();
    });
    setCentralWidget(SplitterUpdate);

    auto* exitFilter = new TGridExitFilter(this);
    for (QTableWidget* g : findChildren<QTableWidget*>()) {
        SetGridRowHeight(g, 150);
        g->installEventFilter(exitFilter);
    }
}

QWidget* TFormMain::CreateAllInstrumentsPane() {
    auto* pane = new QWidget;
    auto* header = new QLabel(QStringLiteral("All Instruments:"), pane);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    LabelNoInstruments = new QLabel(QStringLiteral("No instruments configured."), pane);
    LabelNoInstruments->setObjectName(QStringLiteral("LabelNoInstruments"));
    StringGridAllInstruments =
        MakeGrid(pane, "StringGridAllInstruments", {QStringLiteral("Instrument"), QStringLiteral("Address")});
    const int w = static_cast<int>(200 * Scale());
    StringGridAllInstruments->setColumnWidth(0, w);
    StringGridAllInstruments->setColumnWidth(1, w);
    StringGridAllInstruments->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(header);
    layout->addWidget(LabelNoInstruments);
    layout->addWidget(StringGridAllInstruments, 1);
    layout->addStretch(0);
    return pane;
}

QWidget* TFormMain::CreateInstrumentPane() {
    auto* pane = new QWidget;
    EditInstrumentName = ReadOnlyField(pane, "EditInstrumentName", 18);
    EditInstrumentAddress = ReadOnlyField(pane, "EditInstrumentAddress", 18);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Instrument:"), EditInstrumentName);
    form->addRow(QStringLiteral("Address:"), EditInstrumentAddress);
    LabelNotConnected = new QLabel(QStringLiteral("Instrument not connected."), pane);
    QFont bold = LabelNotConnected->font();
    bold.setBold(true);
    LabelNotConnected->setFont(bold);
    LabelNotConnected->setObjectName(QStringLiteral("LabelNotConnected"));
    StringGridInstrumentModules = MakeGrid(pane, "StringGridInstrumentModules",
                                           {QStringLiteral("Module"), QStringLiteral("Revision"), QStringLiteral("Build")});
    const double s = Scale();
    StringGridInstrumentModules->setColumnWidth(0, static_cast<int>(125 * s));
    StringGridInstrumentModules->setColumnWidth(1, static_cast<int>(60 * s));
    StringGridInstrumentModules->setColumnWidth(2, static_cast<int>(60 * s));
    StringGridInstrumentModules->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(form);
    layout->addWidget(LabelNotConnected);
    layout->addWidget(StringGridInstrumentModules, 1);
    layout->addStretch(0);
    return pane;
}

QWidget* TFormMain::CreateModulePane() {
    PageControlModule = new QTabWidget;
    PageControlModule->setObjectName(QStringLiteral("PageControlModule"));

    // "Current Firmware"
    auto* current = new QWidget;
    auto* identity = new QGroupBox(QStringLiteral("Identity"), current);
    EditModuleID = ReadOnlyField(identity, "EditModuleID", 22);
    auto* identify = new QPushButton(QStringLiteral("&Identify"), identity);
    connect(identify, &QPushButton::clicked, ActionIdentifyModule, &QAction::trigger);
    connect(ActionIdentifyModule, &QAction::changed, identify,
            [this, identify] { identify->setEnabled(ActionIdentifyModule->isEnabled()); });
    identify->setEnabled(false);
    auto* idLayout = new QHBoxLayout(identity);
    idLayout->addWidget(new QLabel(QStringLiteral("Module:"), identity));
    idLayout->addWidget(EditModuleID, 1);
    idLayout->addWidget(identify);
    const auto revisionGroup = [](QWidget* parent, const QString& title, QLineEdit*& rev, QLineEdit*& build,
                                  const char* revName, const char* buildName) {
        auto* g = new QGroupBox(title, parent);
        rev = ReadOnlyField(g, revName, 10);
        build = ReadOnlyField(g, buildName, 8);
        auto* f = new QFormLayout(g);
        f->addRow(QStringLiteral("Revision:"), rev);
        f->addRow(QStringLiteral("Build:"), build);
        return g;
    };
    auto* mainGroup = revisionGroup(current, QStringLiteral("Main System"), EditMainRev, EditMainBuild, "EditMainRev",
                                    "EditMainBuild");
    auto* residentGroup = revisionGroup(current, QStringLiteral("Resident System"), EditResidentRev, EditResidentBuild,
                                        "EditResidentRev", "EditResidentBuild");
    auto* systems = new QHBoxLayout;
    systems->addWidget(mainGroup);
    systems->addWidget(residentGroup);
    auto* currentLayout = new QVBoxLayout(current);
    currentLayout->addWidget(identity);
    currentLayout->addLayout(systems);
    currentLayout->addStretch(1);

    // "Update Information"
    auto* update = new QWidget;
    const auto updateGroup = [this](QWidget* parent, const QString& title, QCheckBox*& check, QComboBox*& combo,
                                    QLineEdit*& rev, QLineEdit*& build, const char* prefix) {
        auto* g = new QGroupBox(title, parent);
        check = new QCheckBox(QStringLiteral("Update"), g);
        check->setObjectName(QStringLiteral("CheckBoxUpdate%1").arg(QLatin1String(prefix)));
        check->setEnabled(false);
        combo = new QComboBox(g);
        combo->setObjectName(QStringLiteral("ComboBox%1File").arg(QLatin1String(prefix)));
        combo->setContextMenuPolicy(Qt::CustomContextMenu);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(20);
        connect(combo, &QWidget::customContextMenuRequested, this, [this, combo](const QPoint& at) {
            MenuItemBrowseFW->setEnabled(true);
            PopupMenuFWFile->popup(combo->mapToGlobal(at));
        });
        rev = ReadOnlyField(g, "", 10);
        build = ReadOnlyField(g, "", 8);
        auto* f = new QFormLayout(g);
        f->addRow(check);
        f->addRow(QStringLiteral("Filename:"), combo);
        f->addRow(QStringLiteral("Revision:"), rev);
        f->addRow(QStringLiteral("Build:"), build);
        return g;
    };
    GroupUpdateMain = updateGroup(update, QStringLiteral("Main System"), CheckBoxUpdateMain, ComboBoxMainFile,
                                  EditMainFileRev, EditMainFileBuild, "Main");
    GroupUpdateResident = updateGroup(update, QStringLiteral("Resident System"), CheckBoxUpdateResident,
                                      ComboBoxResidentFile, EditResidentFileRev, EditResidentFileBuild, "Resident");
    auto* updateLayout = new QVBoxLayout(update);
    updateLayout->addWidget(GroupUpdateMain);
    updateLayout->addWidget(GroupUpdateResident);
    updateLayout->addStretch(1);

    // "Revision History"
    TabSheetMoreInfo = new QWidget;
    TabSheetMoreInfo->setObjectName(QStringLiteral("TabSheetMoreInfo"));
    MemoBoardInfo = new QPlainTextEdit(TabSheetMoreInfo);
    MemoBoardInfo->setReadOnly(true);
    MemoBoardInfo->setObjectName(QStringLiteral("MemoBoardInfo"));
    MemoBoardInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoBoardInfo->setMaximumHeight(fontMetrics().height() * 4);
    StringGridRevHistory =
        MakeGrid(TabSheetMoreInfo, "StringGridRevHistory", {QStringLiteral("Date"), QStringLiteral("Revision")});
    StringGridRevHistory->setColumnWidth(0, static_cast<int>(120 * Scale()));
    StringGridRevHistory->setColumnWidth(1, static_cast<int>(90 * Scale()));
    auto* historyLayout = new QVBoxLayout(TabSheetMoreInfo);
    historyLayout->addWidget(MemoBoardInfo);
    historyLayout->addWidget(StringGridRevHistory, 1);

    PageControlModule->addTab(current, QStringLiteral("Current Firmware"));
    PageControlModule->addTab(update, QStringLiteral("Update Information"));
    PageControlModule->addTab(TabSheetMoreInfo, QStringLiteral("Revision History"));
    return PageControlModule;
}

void TFormMain::CreateUpdateList() {
    PanelUpdate = new QWidget;
    PanelUpdate->setObjectName(QStringLiteral("PanelUpdate"));
    StringGridUpgradeModules = MakeGrid(PanelUpdate, "StringGridUpgradeModules",
                                        {QStringLiteral("Module"), QStringLiteral("System"),
                                         QStringLiteral("Instrument"), QStringLiteral("Progress")});
    StringGridUpgradeModules->setToolTip(QStringLiteral("Modules selected for update"));
    StringGridUpgradeModules->setItemDelegateForColumn(3, new TProgressDelegate(StringGridUpgradeModules));
    StringGridUpgradeModules->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(PanelUpdate);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StringGridUpgradeModules);
    PanelUpdate->hide();
}

void TFormMain::CreateStatusBar() {
    const double s = Scale();
    StatusPanel0 = new QLabel;
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setMinimumWidth(static_cast<int>(200 * s));
    auto* progressHolder = new QWidget;
    progressHolder->setFixedWidth(static_cast<int>(150 * s));
    ProgressBarOverall = new QProgressBar(progressHolder);
    ProgressBarOverall->setObjectName(QStringLiteral("ProgressBarOverall"));
    ProgressBarOverall->setRange(0, 100);
    ProgressBarOverall->setValue(0);
    auto* holderLayout = new QHBoxLayout(progressHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(ProgressBarOverall);
    ProgressBarOverall->hide();
    StatusPanelElapsed = new QLabel;
    StatusPanelElapsed->setObjectName(QStringLiteral("StatusPanelElapsed"));
    StatusPanelElapsed->setAlignment(Qt::AlignCenter);
    StatusPanelElapsed->setFixedWidth(static_cast<int>(110 * s));
    StatusPanelETA = new QLabel;
    StatusPanelETA->setObjectName(QStringLiteral("StatusPanelETA"));
    StatusPanelETA->setAlignment(Qt::AlignCenter);
    StatusPanelETA->setFixedWidth(static_cast<int>(110 * s));
    statusBar()->addWidget(StatusPanel0, 1);
    statusBar()->addPermanentWidget(progressHolder);
    statusBar()->addPermanentWidget(StatusPanelElapsed);
    statusBar()->addPermanentWidget(StatusPanelETA);
}

void TFormMain::ShowError(ZelFWResult code) {
    std::string text;
    ZelFWReporter::ErrorText(code, text);
    if (m_pReporter != nullptr) {
        m_pReporter->ErrorMessage(text);
    }
}

ZelFWResult TFormMain::InitMainWindow() {
    THourGlass hourglass;
    ZelFWResult result = ZELFW_E_INI;
    try {
        m_pConfig = ZelFWConfig::Instance();
    } catch (const std::exception& e) {
        // The settings file is the program's ground; without it nothing can be kept.
        m_pConfig = nullptr;
        QMessageBox::critical(nullptr, QStringLiteral("Modulift"), QString::fromUtf8(e.what()));
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return ZELFW_E_INI;
    }
    if (m_pConfig != nullptr) {
        ReadWindowSettings();
        std::string report;
        result = m_pConfig->GetReportFile(report);
        if (!ZelFWFailed(result)) {
            if (!ZelFWFileExists(report)) {
                report = ZelFWAppDirectory() + zelfwini::kReportFileName;
                result = m_pConfig->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyReportFile, report);
            }
        }
        if (!ZelFWFailed(result)) {
            m_ReportFile = QString::fromStdString(report);
            m_pReporter = ZelFWReporter::Instance();
            if (m_pReporter != nullptr) {
                result = m_pReporter->Init(report);
                m_pReporter->m_bConsole = false;
            }
        }
        if (!ZelFWFailed(result)) {
            result = CreateInstruments();
        }
        if (!ZelFWFailed(result)) {
            result = BuildTree();
        }
        if (!ZelFWFailed(result)) {
            result = CreateFilesInfo();
        }
        if (!ZelFWFailed(result)) {
            std::string simulate;
            m_bSimulate = !ZelFWFailed(m_pConfig->ReadIniString(zelfwini::kSecGeneral, zelfwini::kKeySimulateDL, simulate)) &&
                          ToIntDefault(simulate, 0) != 0;
        }
    }
    if (ZelFWFailed(result)) {
        if (m_pReporter != nullptr) {
            ShowError(result);
        }
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    TreeViewMain->setFocus();
    UpdateActions();
    return result;
}

void TFormMain::ReadWindowSettings() {
    const auto read = [this](const char* key, int def) {
        std::string text;
        if (ZelFWFailed(m_pConfig->ReadIniString(zelfwini::kSecWindow, key, text))) {
            return def;
        }
        return ToIntDefault(text, def);
    };
    const int top = read(zelfwini::kKeyTop, zelfwini::kDefTop);
    const int left = read(zelfwini::kKeyLeft, zelfwini::kDefLeft);
    // A size too small to show anything (a settings file edited by hand) would leave an unusable window.
    const int height = std::max(read(zelfwini::kKeyHeight, zelfwini::kDefHeight), 100);
    const int width = std::max(read(zelfwini::kKeyWidth, zelfwini::kDefWidth), 100);
    move(left, top);
    resize(width, height);
    const int tab = read(zelfwini::kKeyActiveTab, zelfwini::kDefActiveTab);
    if (tab >= 0 && tab < PageControlModule->count()) {
        PageControlModule->setCurrentIndex(tab);
    }
    m_GridPos = std::max(read(zelfwini::kKeyGridPos, zelfwini::kDefGridPos), 50);
}

void TFormMain::WriteWindowSettings() {
    if (m_pConfig == nullptr) {
        return;
    }
    const std::pair<const char*, int> values[] = {
        {zelfwini::kKeyTop, y()},
        {zelfwini::kKeyLeft, x()},
        {zelfwini::kKeyHeight, height()},
        {zelfwini::kKeyWidth, width()},
        {zelfwini::kKeyActiveTab, PageControlModule->currentIndex()},
        {zelfwini::kKeyGridPos, PanelUpdate->isVisible() ? PanelUpdate->height() : m_GridPos},
    };
    for (const auto& [key, value] : values) {
        m_pConfig->WriteIniString(zelfwini::kSecWindow, key, std::to_string(value));
    }
}

ZelFWResult TFormMain::CreateInstruments() {
    if (!m_Instruments.empty() || m_pConfig == nullptr) {
        return ZELFW_E_INI;
    }
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    const ZelFWResult rc = m_pConfig->GetInstruments(&names, &addresses);
    if (ZelFWFailed(rc)) {
        return rc;
    }
    for (std::size_t i = 0; i < names.size() && i < addresses.size(); ++i) {
        m_Instruments.push_back({QString::fromStdString(names[i]), QString::fromStdString(addresses[i]), false});
    }
    return rc;
}

ZelFWResult TFormMain::CreateFilesInfo() {
    if (m_pFilesInfo != nullptr || m_pConfig == nullptr) {
        return 0;
    }
    std::string dir;
    ZelFWResult rc = m_pConfig->GetFWFilesPath(dir);
    if (rc == ZELFW_E_FW_PATH) {
        dir = ZelFWAppDirectory();
        rc = m_pConfig->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyFwFilesPath, dir);
    }
    if (!ZelFWFailed(rc)) {
        m_pFilesInfo = std::make_unique<ZelFWFilesInfo>(dir);
    }
    return rc;
}

int TFormMain::NodeLevel(const QTreeWidgetItem* node) {
    if (node == nullptr) {
        return -1;
    }
    int level = 0;
    for (const QTreeWidgetItem* p = node->parent(); p != nullptr; p = p->parent()) {
        ++level;
    }
    return level;
}

QTreeWidgetItem* TFormMain::FindInstrumentNode(const QString& name) const {
    QTreeWidgetItem* root = TreeViewMain->topLevelItem(0);
    if (root == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->text(0) == name) {
            return root->child(i);
        }
    }
    return nullptr;
}

int TFormMain::InstrumentIndex(const QString& name) const {
    for (std::size_t i = 0; i < m_Instruments.size(); ++i) {
        if (m_Instruments[i].Name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

ZelFWResult TFormMain::BuildTree() {
    THourGlass hourglass;
    bool any = false;
    if (TreeViewMain->topLevelItemCount() == 0) {
        auto* root = new QTreeWidgetItem(TreeViewMain, {QStringLiteral("All Instruments")});
        root->setIcon(0, NodeImage(niRoot));
        TreeViewMain->setCurrentItem(root);
    }
    QTreeWidgetItem* root = TreeViewMain->topLevelItem(0);
    for (const TInstrumentEntry& instrument : m_Instruments) {
        QTreeWidgetItem* node = FindInstrumentNode(instrument.Name);
        if (node == nullptr) {
            node = new QTreeWidgetItem(root, {instrument.Name});
        }
        node->setIcon(0, NodeImage(instrument.Connected ? niInstrumentConnected : niInstrumentOffline));
        node->setToolTip(0, instrument.Address);
        any = true;
    }
    if (any) {
        ShowDetails(TreeViewMain->currentItem());
        BuildUpdateList();
        UpdateActions();
    }
    TreeViewMain->expandAll();
    return 0;
}

ZelFWResult TFormMain::ShowDetails(QTreeWidgetItem* node) {
    if (node == nullptr) {
        return 0;
    }
    THourGlass hourglass;
    switch (NodeLevel(node)) {
    case 0:
        DetailsBox->setCurrentWidget(PaneAllInstruments);
        ShowAllInstruments();
        break;
    case 1:
        DetailsBox->setCurrentWidget(PaneInstrument);
        ShowInstrument(node);
        break;
    default:
        DetailsBox->setCurrentWidget(PageControlModule);
        break;
    }
    return 0;
}

void TFormMain::ShowAllInstruments() {
    StringGridAllInstruments->setRowCount(0);
    for (const TInstrumentEntry& instrument : m_Instruments) {
        AddRow(StringGridAllInstruments, {instrument.Name, instrument.Address});
    }
    const bool any = !m_Instruments.empty();
    LabelNoInstruments->setVisible(!any);
    StringGridAllInstruments->setVisible(any);
}

void TFormMain::ShowInstrument(QTreeWidgetItem* node) {
    StringGridInstrumentModules->setRowCount(0);
    LabelNotConnected->show();
    StringGridInstrumentModules->hide();
    EditInstrumentName->setText(node->text(0));
    const int at = InstrumentIndex(node->text(0));
    EditInstrumentAddress->setText(at >= 0 ? m_Instruments[static_cast<std::size_t>(at)].Address : QString());
}

ZelFWResult TFormMain::BuildUpdateList() {
    const bool any = StringGridUpgradeModules->rowCount() > 0;
    if (any && !PanelUpdate->isVisible()) {
        PanelUpdate->show();
        const int total = SplitterUpdate->height();
        SplitterUpdate->setSizes({std::max(total - m_GridPos, 50), m_GridPos});
    } else if (!any) {
        PanelUpdate->hide();
    }
    SetUpdateColumnWidths();
    return 0;
}

void TFormMain::SetUpdateColumnWidths() {
    QTableWidget* g = StringGridUpgradeModules;
    const QFontMetrics fm(g->font());
    for (int c = 0; c < 3; ++c) {
        int widest = fm.horizontalAdvance(g->horizontalHeaderItem(c)->text());
        for (int r = 0; r < g->rowCount(); ++r) {
            if (const QTableWidgetItem* item = g->item(r, c)) {
                widest = std::max(widest, fm.horizontalAdvance(item->text()));
            }
        }
        g->setColumnWidth(c, widest + static_cast<int>(15 * Scale()) + 8);
    }
    g->setColumnWidth(3, static_cast<int>(120 * Scale()));
}

void TFormMain::UpdateActions() {
    if (m_bUpdating) {
        PanelMain->setEnabled(false);
        ActionFileRunReport->setEnabled(false);
        for (QAction* a : {ActionHelpOnLiftup, ActionAbout, ActionCancelUpgrade, ActionExit}) {
            a->setEnabled(true);
        }
        for (QAction* a : {ActionConfigDirs, ActionAddInstrument, ActionDeleteInstrument, ActionModifyInstrument,
                           ActionConnect, ActionDisconnect, ActionToggleUpdate, ActionRunUpgrade,
                           ActionIdentifyModule, ActionSupportTessaro}) {
            a->setEnabled(false);
        }
        return;
    }
    if (m_pConfig != nullptr) {
        std::string report;
        if (!ZelFWFailed(m_pConfig->GetReportFile(report))) {
            m_ReportFile = QString::fromStdString(report);
        }
    }
    for (QAction* a : {ActionSupportTessaro, ActionFileRunReport, ActionExit, ActionAbout, ActionConfigDirs,
                       ActionHelpOnLiftup}) {
        a->setEnabled(true);
    }
    PanelMain->setEnabled(true);
    ActionRunUpgrade->setEnabled(PanelUpdate->isVisible() && StringGridUpgradeModules->rowCount() > 0);

    QTreeWidgetItem* node = TreeViewMain->currentItem();
    const int level = std::max(NodeLevel(node), 0);
    int connected = 0;
    for (const TInstrumentEntry& i : m_Instruments) {
        connected += i.Connected ? 1 : 0;
    }
    const int total = static_cast<int>(m_Instruments.size());
    bool nodeConnected = false;
    if (level == 1) {
        const int at = InstrumentIndex(node->text(0));
        nodeConnected = at >= 0 && m_Instruments[static_cast<std::size_t>(at)].Connected;
    }
    ActionAddInstrument->setEnabled(level <= 1);
    ActionDeleteInstrument->setEnabled(level == 1);
    ActionModifyInstrument->setEnabled(level == 1);
    ActionConnect->setEnabled(level == 0 ? (total > 0 && connected < total) : level == 1 && !nodeConnected);
    ActionDisconnect->setEnabled(level == 0 ? connected > 0 : level == 1 && nodeConnected);
    ActionToggleUpdate->setEnabled(level == 0 ? connected > 0 : level == 1 ? nodeConnected : true);
    ActionIdentifyModule->setEnabled(level == 2);
    ActionCancelUpgrade->setEnabled(false);
}

void TFormMain::TreeViewMainChange() {
    if (m_pCurrentAction != nullptr) {
        return;
    }
    const QSignalBlocker block(TreeViewMain);
    ShowDetails(TreeViewMain->currentItem());
    UpdateActions();
}

void TFormMain::TreeContextMenu(const QPoint& at) {
    QTreeWidgetItem* node = TreeViewMain->itemAt(at);
    if (node == nullptr) {
        return;
    }
    TreeViewMain->setCurrentItem(node);
    UpdateActions();
    QMenu* menu = NodeLevel(node) == 2 ? PopupMenuModule : PopupMenuInstrument;
    menu->popup(TreeViewMain->viewport()->mapToGlobal(at));
}

void TFormMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (QTreeWidgetItem* root = TreeViewMain->topLevelItem(0); root != nullptr && TreeViewMain->currentItem() == nullptr) {
        TreeViewMain->setCurrentItem(root);
    }
    BuildUpdateList();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    if (m_bUpdating) {
        const int answer = MessageDialog(Res(msgCancelConfirm).toStdString(), Res(20497).toStdString(), mtWarning,
                                         {mbYes, mbNo});
        if (answer != mrYes) {
            event->ignore();
            return;
        }
    }
    if (!m_bClosed) {
        m_bClosed = true;
        m_pElapsedTimer->stop();
        {
            TStatusMessage status(StatusPanel0, false);
            status.Show(Res(24597));
            THourGlass hourglass;
            m_Instruments.clear();
            status.Show(QString());
        }
        WriteWindowSettings();
    }
    event->accept();
}

void TFormMain::ActionAddInstrumentExecute() {
    TFormModifyInstrument dialog(this, TFormModifyInstrument::kModeAdd);
    if (dialog.exec() != QDialog::Accepted || m_pConfig == nullptr) {
        return;
    }
    const QString name = dialog.InstrumentName().trimmed();
    const QString address = dialog.InstrumentAddress().trimmed();
    if (ZelFWFailed(m_pConfig->AddInstrument(name.toStdString(), address.toStdString()))) {
        return;
    }
    m_Instruments.push_back({name, address, false});
    BuildTree();
    ShowDetails(TreeViewMain->currentItem());
}

void TFormMain::ActionModifyInstrumentExecute() {
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (NodeLevel(node) != 1 || m_pConfig == nullptr) {
        return;
    }
    const int at = InstrumentIndex(node->text(0));
    if (at < 0) {
        return;
    }
    TFormModifyInstrument dialog(this, TFormModifyInstrument::kModeModify);
    dialog.SetInstrument(node->text(0));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QString name = dialog.InstrumentName().trimmed();
    const QString address = dialog.InstrumentAddress().trimmed();
    if (ZelFWFailed(m_pConfig->ModifyInstrument(dialog.GetModifiedName().toStdString(), name.toStdString(),
                                                address.toStdString()))) {
        return;
    }
    // The entry that holds this instrument gets the new name, wherever the settings now keep it.
    TInstrumentEntry& entry = m_Instruments[static_cast<std::size_t>(at)];
    entry.Name = name;
    entry.Address = address;
    node->setText(0, name);
    node->setToolTip(0, address);
    ShowDetails(TreeViewMain->currentItem());
}

void TFormMain::ActionDeleteInstrumentExecute() {
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (NodeLevel(node) != 1 || m_pConfig == nullptr) {
        return;
    }
    const QString name = node->text(0);
    TreeViewMain->setCurrentItem(TreeViewMain->topLevelItem(0));
    delete node;
    if (ZelFWFailed(m_pConfig->RemoveInstrument(name.toStdString()))) {
        return;
    }
    const int at = InstrumentIndex(name);
    if (at >= 0) {
        m_Instruments.erase(m_Instruments.begin() + at);
    }
    ShowDetails(TreeViewMain->currentItem());
}

void TFormMain::ActionConfigDirsExecute() {
    TDlgConfigDirs dialog(this);
    if (dialog.exec() != QDialog::Accepted || m_pConfig == nullptr) {
        return;
    }
    const std::string dir = dialog.Directory().toStdString();
    const std::string report = dialog.ProtocolFile().toStdString();
    ZelFWResult rc = m_pConfig->SetFWFilesPath(dir);
    if (!ZelFWFailed(rc)) {
        rc = m_pConfig->SetReportFile(report);
    }
    if (!ZelFWFailed(rc)) {
        m_ReportFile = QString::fromStdString(report);
        if (m_pFilesInfo != nullptr) {
            m_pFilesInfo->SetFWDirectory(dir);
            rc = m_pFilesInfo->ScanAllFWFiles();
            // An empty directory is a directory without firmware yet, not a failure of the command.
            if (rc == ZELFW_E_NO_FW_FILE) {
                rc = 0;
            }
        }
    }
    if (!ZelFWFailed(rc) && m_pReporter != nullptr) {
        rc = m_pReporter->Init(report);
    }
    if (ZelFWFailed(rc)) {
        ShowError(rc);
    }
}

void TFormMain::ActionFileRunReportExecute() {
    if (!m_ReportFile.isEmpty()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_ReportFile));
    }
}

void TFormMain::ActionExitExecute() {
    QTimer::singleShot(0, this, &QWidget::close);
}

QString TFormMain::HelpDocumentPath() const {
    const QString name = QStringLiteral("Mlift_Aurelon.pdf");
    const QDir exeDir(QCoreApplication::applicationDirPath());
    const QStringList candidates = {exeDir.filePath(name), exeDir.filePath(QStringLiteral("../share/mlift/") + name)};
    for (const QString& c : candidates) {
        if (QFileInfo::exists(c)) {
            return QDir::cleanPath(c);
        }
    }
    return QDir::cleanPath(candidates.front());
}

void TFormMain::ActionHelpOnLiftupExecute() {
    const QString path = HelpDocumentPath();
    // The numbers are those the desktop's "open" gave for these cases: 2 no such file, 31 no program
    // for the file type.
    int error = 0;
    if (!QFileInfo::exists(path)) {
        error = 2;
    } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        error = 31;
    }
    if (error != 0 && m_pReporter != nullptr) {
        m_pReporter->ErrorMessage(
            QStringLiteral("The help file could not be displayed (error %1):\n%2").arg(error).arg(path).toStdString());
    }
}

void TFormMain::ActionAboutExecute() {
    ZelFWShowAbout();
}

void TFormMain::ActionSupportTessaroExecute() {
    bool anyConnected = false;
    for (const TInstrumentEntry& i : m_Instruments) {
        anyConnected = anyConnected || i.Connected;
    }
    if (anyConnected) {
        // The action toggled its own check mark before this ran; the setting does not change.
        ActionSupportTessaro->setChecked(m_bSupportTessaro);
        QMessageBox::information(this, QStringLiteral("Modulift"),
                                 QStringLiteral("This option can only be changed\nas long as no instrument is connected."));
        return;
    }
    m_bSupportTessaro = ActionSupportTessaro->isChecked();
}
