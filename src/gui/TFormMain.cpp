#include "gui/TFormMain.hpp"

#include "gui/TDlgConfigDirs.hpp"
#include "gui/TDlgDLResults.hpp"
#include "gui/TDlgInstruction.hpp"
#include "gui/TDlgOpenFWFile.hpp"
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
#include <QKeyEvent>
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
#include <functional>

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

// A file list asks before it opens: while a module behind the access point waits in its boot system the
// lists stay shut (the gate tells the operator why), by mouse and by the keys that open a list.
class TFileListGate : public QObject {
public:
    TFileListGate(QObject* parent, std::function<bool()> mayOpen)
        : QObject(parent), m_MayOpen(std::move(mayOpen)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        bool opens = event->type() == QEvent::MouseButtonPress;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            opens = key->key() == Qt::Key_F4 || key->key() == Qt::Key_Space ||
                    ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) &&
                     (key->modifiers() & Qt::AltModifier) != 0);
        }
        if (opens && !m_MayOpen()) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> m_MayOpen;
};

// Columns get their designed width, grown with the font, or more when a text needs it.
void FitColumns(QTableWidget* grid, std::initializer_list<int> designed) {
    const double scale = std::max(1.0, grid->fontMetrics().height() / 13.0);
    int c = 0;
    for (int width : designed) {
        int widest = grid->fontMetrics().horizontalAdvance(grid->horizontalHeaderItem(c)->text());
        for (int r = 0; r < grid->rowCount(); ++r) {
            if (const QTableWidgetItem* item = grid->item(r, c)) {
                widest = std::max(widest, grid->fontMetrics().horizontalAdvance(item->text()));
            }
        }
        grid->setColumnWidth(c, std::max(static_cast<int>(width * scale), widest + 16));
        ++c;
    }
}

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
    m_Operator.SetListener(this);
    // Events of the instruments' threads reach the window through its own event queue.
    m_Operator.SetPoster([this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });
    m_pTickTimer = new QTimer(this);
    m_pTickTimer->setInterval(MliftOperator::kTickIntervalMs);
    connect(m_pTickTimer, &QTimer::timeout, this, [this] { m_Operator.Tick(); });
    resize(680, 580);
    m_InitResult = InitMainWindow();
}

TFormMain::~TFormMain() {
    m_Operator.SetListener(nullptr);
}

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
    ActionConnect =
        MakeAction("ActionConnect", QStringLiteral("&Connect"), QStringLiteral("Connects Instrument(s)"));
    ActionDisconnect = MakeAction("ActionDisconnect", QStringLiteral("&Disconnect"),
                                  QStringLiteral("Disconnect Instrument(s)"));
    ActionToggleUpdate = MakeAction("ActionToggleUpdate", QStringLiteral("&Select for Update"),
                                    QStringLiteral("Select for Update"));
    ActionRunUpgrade = MakeAction("ActionRunUpgrade", QStringLiteral("&Start Update"),
                                  QStringLiteral("Start the update for all selected modules"));
    ActionCancelUpgrade = MakeAction("ActionCancelUpgrade", QStringLiteral("&Cancel Update"),
                                     QStringLiteral("Cancel update for all modules"));
    ActionConfigDirs = MakeAction("ActionConfigDirs", QStringLiteral("&Configure Directories"),
                                  QStringLiteral("Configure Directories"));
    ActionAddInstrument = MakeAction("ActionAddInstrument", QStringLiteral("&Add Instrument"),
                                     QStringLiteral("Add Instrument"));
    ActionDeleteInstrument = MakeAction("ActionDeleteInstrument", QStringLiteral("&Delete Instrument"),
                                        QStringLiteral("Delete Instrument"));
    ActionModifyInstrument = MakeAction("ActionModifyInstrument", QStringLiteral("&Modify Instrument"),
                                        QStringLiteral("Modify Instrument"));
    ActionIdentifyModule = MakeAction("ActionIdentifyModule", QStringLiteral("&Identify Module"),
                                      QStringLiteral("Identify Module"));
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

    Bind(ActionConnect, &TFormMain::ActionConnectExecute);
    Bind(ActionDisconnect, &TFormMain::ActionDisconnectExecute);
    Bind(ActionToggleUpdate, &TFormMain::ActionToggleUpdateExecute);
    Bind(ActionRunUpgrade, &TFormMain::ActionRunUpgradeExecute);
    Bind(ActionCancelUpgrade, &TFormMain::ActionCancelUpgradeExecute);
    Bind(ActionIdentifyModule, &TFormMain::ActionIdentifyModuleExecute);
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
    connect(action, &QAction::triggered, this,
            [this, action, handler] { Guard(action, [this, handler] { (this->*handler)(); }); });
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
    MenuItemConvertSeparator = PopupMenuModule->addSeparator();
    MenuItemSendInstruction = PopupMenuModule->addAction(QStringLiteral("Send Instruction"));
    connect(MenuItemSendInstruction, &QAction::triggered, this, [this] { MenuItemSendInstructionClick(); });
    for (int i = 0; i < 4; ++i) {
        MenuItemConvert[i] = PopupMenuModule->addAction(QStringLiteral("Convert%1").arg(i + 1));
        QAction* item = MenuItemConvert[i];
        connect(item, &QAction::triggered, this, [this, item] { MenuItemConvertClick(item); });
        item->setVisible(false);
    }
    MenuItemConvertSeparator->setVisible(false);
    MenuItemSendInstruction->setVisible(false);
    connect(PopupMenuModule, &QMenu::aboutToShow, this, [this] {
        PrepareModuleMenu();
        UpdateActions();
    });
    connect(PopupMenuInstrument, &QMenu::aboutToShow, this, &TFormMain::UpdateActions);
    PopupMenuFWFile = new QMenu(this);
    MenuItemBrowseFW = PopupMenuFWFile->addAction(QStringLiteral("Browse for Firmware File..."));
    connect(MenuItemBrowseFW, &QAction::triggered, this,
            [this] { BrowseForFirmwareFile(MenuItemBrowseFW->data().toBool()); });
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
    StringGridInstrumentModules =
        MakeGrid(pane, "StringGridInstrumentModules",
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
    auto* mainGroup = revisionGroup(current, QStringLiteral("Main System"), EditMainRev, EditMainBuild,
                                    "EditMainRev", "EditMainBuild");
    auto* residentGroup = revisionGroup(current, QStringLiteral("Resident System"), EditResidentRev,
                                        EditResidentBuild, "EditResidentRev", "EditResidentBuild");
    auto* systems = new QHBoxLayout;
    systems->addWidget(mainGroup);
    systems->addWidget(residentGroup);
    auto* currentLayout = new QVBoxLayout(current);
    currentLayout->addWidget(identity);
    currentLayout->addLayout(systems);
    currentLayout->addStretch(1);

    // "Update Information"
    auto* update = new QWidget;
    const auto updateGroup = [this](QWidget* parent, const QString& title, QCheckBox*& check,
                                    QComboBox*& combo, QLineEdit*& rev, QLineEdit*& build,
                                    const char* prefix) {
        auto* g = new QGroupBox(title, parent);
        check = new QCheckBox(QStringLiteral("Update"), g);
        check->setObjectName(QStringLiteral("CheckBoxUpdate%1").arg(QLatin1String(prefix)));
        check->setEnabled(false);
        combo = new QComboBox(g);
        combo->setObjectName(QStringLiteral("ComboBox%1File").arg(QLatin1String(prefix)));
        combo->setContextMenuPolicy(Qt::CustomContextMenu);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(20);
        const bool mainList = QLatin1String(prefix) == QLatin1String("Main");
        combo->installEventFilter(new TFileListGate(combo, [this] { return FileListsOpen(); }));
        connect(combo, &QWidget::customContextMenuRequested, this, [this, combo, mainList](const QPoint& at) {
            MenuItemBrowseFW->setEnabled(true);
            MenuItemBrowseFW->setData(mainList);
            PopupMenuFWFile->popup(combo->mapToGlobal(at));
        });
        connect(combo, &QComboBox::activated, this, [this, mainList] {
            if (!m_bFilling) {
                FileChosen(mainList);
            }
        });
        connect(check, &QCheckBox::clicked, this, [this, mainList] {
            if (!m_bFilling) {
                CheckBoxClicked(mainList);
            }
        });
        rev = ReadOnlyField(g, "", 10);
        build = ReadOnlyField(g, "", 8);
        auto* browse = new QPushButton(QStringLiteral("..."), g);
        browse->setToolTip(QStringLiteral("Browse for Firmware File..."));
        browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(QStringLiteral("...")) * 3);
        connect(browse, &QPushButton::clicked, this, [this, mainList] { BrowseForFirmwareFile(mainList); });
        auto* fileRow = new QHBoxLayout;
        fileRow->addWidget(combo, 1);
        fileRow->addWidget(browse);
        auto* f = new QFormLayout(g);
        f->addRow(check);
        f->addRow(QStringLiteral("Filename:"), fileRow);
        f->addRow(QStringLiteral("Revision:"), rev);
        f->addRow(QStringLiteral("Build:"), build);
        return g;
    };
    GroupUpdateMain = updateGroup(update, QStringLiteral("Main System"), CheckBoxUpdateMain, ComboBoxMainFile,
                                  EditMainFileRev, EditMainFileBuild, "Main");
    GroupUpdateResident =
        updateGroup(update, QStringLiteral("Resident System"), CheckBoxUpdateResident, ComboBoxResidentFile,
                    EditResidentFileRev, EditResidentFileBuild, "Resident");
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
    StringGridRevHistory = MakeGrid(TabSheetMoreInfo, "StringGridRevHistory",
                                    {QStringLiteral("Date"), QStringLiteral("Revision")});
    StringGridRevHistory->setColumnWidth(0, static_cast<int>(120 * Scale()));
    StringGridRevHistory->setColumnWidth(1, static_cast<int>(90 * Scale()));
    auto* historyLayout = new QVBoxLayout(TabSheetMoreInfo);
    historyLayout->addWidget(MemoBoardInfo);
    historyLayout->addWidget(StringGridRevHistory, 1);

    PageControlModule->addTab(current, QStringLiteral("Current Firmware"));
    PageControlModule->addTab(update, QStringLiteral("Update Information"));
    PageControlModule->addTab(TabSheetMoreInfo, QStringLiteral("Revision History"));
    connect(PageControlModule, &QTabWidget::currentChanged, this, [this] {
        if (PageControlModule->currentWidget() == TabSheetMoreInfo &&
            DetailsBox->currentWidget() == PageControlModule && !m_bFilling) {
            LoadRevisionHistory();
        }
    });
    // A file can also be chosen from anywhere on disk; the browse entry of the lists' menu, and a
    // button beside each list, open the firmware-file dialog.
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
    try {
        m_pConfig = ZelFWConfig::Instance();
    } catch (const std::exception& e) {
        // The settings file is the program's ground; without it nothing can be kept.
        m_pConfig = nullptr;
        QMessageBox::critical(nullptr, QStringLiteral("Modulift"), QString::fromUtf8(e.what()));
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return ZELFW_E_INI;
    }
    ZelFWResult result = ZELFW_E_INI;
    if (m_pConfig != nullptr) {
        ReadWindowSettings();
        result = m_Operator.Init();
        m_pReporter = ZelFWReporter::Instance();
        if (m_pReporter != nullptr) {
            // Messages appear as boxes of this window.
            m_pReporter->m_bConsole = false;
        }
        m_ReportFile = QString::fromStdString(m_Operator.GetReportFile());
        // Settings this run does not follow and a report that cannot be opened are named in one box. The
        // window can still show and connect; an update waits until the report can be opened.
        std::string warnings;
        for (const auto& warning : m_Operator.GetSettingWarnings()) {
            warnings += (warnings.empty() ? "" : "\n") + warning;
        }
        if (ZelFWFailed(result) && !m_Operator.GetReportProblem().empty()) {
            warnings += (warnings.empty() ? "" : "\n") + m_Operator.GetReportProblem() +
                        "\nNo update can start without its report.";
            result = ZELFW_S_OK;
        }
        if (!warnings.empty() && m_pReporter != nullptr) {
            m_pReporter->WarningMessage(warnings);
        }
        if (!ZelFWFailed(result)) {
            result = m_Operator.CreateInstruments();
        }
        if (!ZelFWFailed(result)) {
            result = BuildTree();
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

int TFormMain::NodeImageIndex(const QTreeWidgetItem* node) {
    return node == nullptr ? -1 : node->data(0, kRoleImage).toInt();
}

namespace {
void SetImage(QTreeWidgetItem* node, int image) {
    node->setIcon(0, NodeImage(image));
    node->setData(0, TFormMain::kRoleImage, image);
}

QString ModuleHint(const TModuleSnapshot& m) {
    QString hint = QStringLiteral("Main: %1 %2")
                       .arg(QString::fromStdString(m.MainRev), QString::fromStdString(m.MainBuild));
    if (!m.ResidentRev.empty()) {
        hint += QStringLiteral("\nResident: ") + QString::fromStdString(m.ResidentRev);
        if (!m.ResidentBuild.empty()) {
            hint += QLatin1Char(' ') + QString::fromStdString(m.ResidentBuild);
        }
    }
    return hint;
}

const TModuleSnapshot* FindModuleSnapshot(const TInstrumentSnapshot& snap, const std::string& id) {
    for (const TModuleSnapshot& m : snap.Modules) {
        if (m.ID == id) {
            return &m;
        }
    }
    return nullptr;
}
} // namespace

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

QTreeWidgetItem* TFormMain::FindModuleNode(const QString& moduleText, const QString& instrument) const {
    QTreeWidgetItem* node = FindInstrumentNode(instrument);
    if (node == nullptr || moduleText.isEmpty()) {
        return node;
    }
    for (int i = 0; i < node->childCount(); ++i) {
        if (node->child(i)->text(0) == moduleText) {
            return node->child(i);
        }
    }
    return nullptr;
}

bool TFormMain::IsRowOf(const TUpdateRow& row, const QTreeWidgetItem* node) const {
    const int kind = node->data(0, kRoleKind).toInt();
    if (kind == nkInstrument) {
        return row.InstrumentName == node->text(0).toStdString();
    }
    if (row.InstrumentName != node->data(0, kRoleInstrument).toString().toStdString()) {
        return false;
    }
    if (kind == nkControlModule) {
        return row.System == TUpdateSystem::ControlModule;
    }
    return row.System != TUpdateSystem::ControlModule && row.ModuleText == node->text(0).toStdString();
}

void TFormMain::RefreshImages() {
    QTreeWidgetItem* root = TreeViewMain->topLevelItem(0);
    if (root == nullptr) {
        return;
    }
    const std::vector<TUpdateRow>& rows = m_Operator.GetUpdateRows();
    const auto selected = [&](const QTreeWidgetItem* node) {
        return std::any_of(rows.begin(), rows.end(), [&](const TUpdateRow& r) { return IsRowOf(r, node); });
    };
    for (int i = 0; i < root->childCount(); ++i) {
        QTreeWidgetItem* instrument = root->child(i);
        if (NodeImageIndex(instrument) != niInstrumentOffline) {
            SetImage(instrument, selected(instrument) ? niInstrumentSelected : niInstrumentConnected);
        }
        for (int c = 0; c < instrument->childCount(); ++c) {
            QTreeWidgetItem* module = instrument->child(c);
            const bool boot = module->data(0, kRoleKind).toInt() == nkBootModule;
            SetImage(module, selected(module) ? niModuleSelected : boot ? niBootModule : niModule);
        }
    }
}

void TFormMain::RefreshNode(QTreeWidgetItem* node) {
    if (NodeLevel(node) != 1) {
        return;
    }
    THourGlass hourglass;
    const QString name = node->text(0);
    const TInstrumentSnapshot snap = m_Operator.Snapshot(name.toStdString());
    const bool keepSelection =
        TreeViewMain->currentItem() != nullptr && TreeViewMain->currentItem()->parent() == node;
    const QString selectedText = keepSelection ? TreeViewMain->currentItem()->text(0) : QString();
    if (keepSelection) {
        TreeViewMain->setCurrentItem(node);
    }
    qDeleteAll(node->takeChildren());
    node->setToolTip(0, QString::fromStdString(snap.Address));
    SetImage(node, snap.Connected ? niInstrumentConnected : niInstrumentOffline);
    if (snap.Connected) {
        const auto addChild = [&](const QString& text, int kind, const std::string& moduleId,
                                  const QString& hint) {
            auto* child = new QTreeWidgetItem(node, {text});
            child->setData(0, kRoleKind, kind);
            child->setData(0, kRoleInstrument, name);
            child->setData(0, kRoleModule, QString::fromStdString(moduleId));
            child->setToolTip(0, hint);
            SetImage(child, kind == nkBootModule ? niBootModule : niModule);
            return child;
        };
        std::string capId;
        for (const TModuleSnapshot& m : snap.Modules) {
            if (m.IsCAP) {
                capId = m.ID;
            }
            // A module in mode 2 is an internal part of another and is never updated on its own.
            if (m.Mode != 2 && !m.IsBootModule) {
                addChild(QString::fromStdString(m.ID), nkModule, m.ID, ModuleHint(m));
            }
        }
        if (snap.HasBootModule) {
            const QString text = QString::fromStdString(snap.BootModuleType + ":" + snap.BootModuleSerial);
            addChild(text, nkBootModule, text.toStdString(), QString());
        }
        if (m_Operator.GetSupportControlModule() && snap.ControlModule.Present) {
            addChild(QString::fromStdString(snap.ControlModule.ID), nkControlModule, capId,
                     QStringLiteral("Main: ") + QString::fromStdString(snap.ControlModule.Revision));
        }
    }
    RefreshImages();
    if (keepSelection) {
        for (int i = 0; i < node->childCount(); ++i) {
            if (node->child(i)->text(0) == selectedText) {
                TreeViewMain->setCurrentItem(node->child(i));
                break;
            }
        }
    }
    node->setExpanded(true);
}

ZelFWResult TFormMain::BuildTree() {
    THourGlass hourglass;
    if (TreeViewMain->topLevelItemCount() == 0) {
        auto* root = new QTreeWidgetItem(TreeViewMain, {QStringLiteral("All Instruments")});
        root->setData(0, kRoleKind, nkRoot);
        SetImage(root, niRoot);
        TreeViewMain->setCurrentItem(root);
    }
    QTreeWidgetItem* root = TreeViewMain->topLevelItem(0);
    const std::vector<std::string> names = m_Operator.GetInstrumentNames();
    // Nodes of instruments that are gone (removed, or renamed) leave; the others keep their place.
    for (int i = root->childCount() - 1; i >= 0; --i) {
        if (std::find(names.begin(), names.end(), root->child(i)->text(0).toStdString()) == names.end()) {
            if (TreeViewMain->currentItem() != nullptr &&
                (TreeViewMain->currentItem() == root->child(i) ||
                 TreeViewMain->currentItem()->parent() == root->child(i))) {
                TreeViewMain->setCurrentItem(root);
            }
            delete root->takeChild(i);
        }
    }
    for (const std::string& name : names) {
        const QString text = QString::fromStdString(name);
        QTreeWidgetItem* node = FindInstrumentNode(text);
        if (node == nullptr) {
            node = new QTreeWidgetItem(root, {text});
            node->setData(0, kRoleKind, nkInstrument);
            node->setData(0, kRoleInstrument, text);
            SetImage(node, niNeedsRefresh);
        }
        RefreshNode(node);
    }
    ShowDetails(TreeViewMain->currentItem());
    BuildUpdateList();
    UpdateActions();
    TreeViewMain->expandAll();
    return 0;
}

bool TFormMain::GetNodeModInfo(const QTreeWidgetItem* node, sNodeModInfo& info) const {
    info = sNodeModInfo{};
    if (NodeLevel(node) != 2) {
        return false;
    }
    const int kind = node->data(0, kRoleKind).toInt();
    info.Module = {node->data(0, kRoleInstrument).toString().toStdString(),
                   node->data(0, kRoleModule).toString().toStdString()};
    info.ModuleType = node->text(0).left(6);
    const TInstrumentSnapshot snap = m_Operator.Snapshot(info.Module.Instrument);
    if (kind == nkControlModule) {
        info.Kind = 2;
        info.System = 2;
        info.Revision = QString::fromStdString(snap.ControlModule.Revision);
        return true;
    }
    info.Kind = 1;
    const TModuleSnapshot* m = FindModuleSnapshot(snap, info.Module.ModuleID);
    if (m == nullptr) {
        // A boot module has no firmware system of its own to show; it is loaded as a CAN slave, and
        // without firmware it knows no target.
        if (kind == nkBootModule) {
            info.System = 3;
            return true;
        }
        return false;
    }
    info.Target = QString::fromStdString(m->Target);
    info.System = m->IsCanSlave ? 3 : m->InResidentSystem ? 1 : 2;
    info.Revision = QString::fromStdString(info.System == 1 ? m->ResidentRev : m->MainRev);
    info.Build = QString::fromStdString(info.System == 1 ? m->ResidentBuild : m->MainBuild);
    return true;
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
        ShowModule(node);
        break;
    }
    return 0;
}

void TFormMain::ShowAllInstruments() {
    StringGridAllInstruments->setRowCount(0);
    const std::vector<std::string> names = m_Operator.GetInstrumentNames();
    for (const std::string& name : names) {
        AddRow(StringGridAllInstruments,
               {QString::fromStdString(name), QString::fromStdString(m_Operator.Snapshot(name).Address)});
    }
    FitColumns(StringGridAllInstruments, {200, 200});
    LabelNoInstruments->setVisible(names.empty());
    StringGridAllInstruments->setVisible(!names.empty());
}

void TFormMain::ShowInstrument(QTreeWidgetItem* node) {
    StringGridInstrumentModules->setRowCount(0);
    const TInstrumentSnapshot snap = m_Operator.Snapshot(node->text(0).toStdString());
    EditInstrumentName->setText(node->text(0));
    EditInstrumentAddress->setText(QString::fromStdString(snap.Address));
    LabelNotConnected->setVisible(!snap.Connected);
    StringGridInstrumentModules->setVisible(snap.Connected);
    if (!snap.Connected) {
        return;
    }
    for (int i = 0; i < node->childCount(); ++i) {
        sNodeModInfo info;
        if (!GetNodeModInfo(node->child(i), info)) {
            break;
        }
        AddRow(StringGridInstrumentModules, {node->child(i)->text(0), info.Revision, info.Build});
    }
    FitColumns(StringGridInstrumentModules, {125, 60, 60});
}

TUpdateSystem TFormMain::ListSystem(bool mainList) const {
    if (!mainList) {
        return TUpdateSystem::Resident;
    }
    if (m_ModInfo.Kind == 2) {
        return TUpdateSystem::ControlModule;
    }
    return m_ModInfo.System == 3 ? TUpdateSystem::CanSlave : TUpdateSystem::Main;
}

QString TFormMain::FullFilePath(const QString& file) {
    if (file.contains(QLatin1Char('/'))) {
        return file;
    }
    const QString dir = QString::fromStdString(m_Operator.GetCatalogue().GetFWDirectory());
    return dir.endsWith(QLatin1Char('/')) ? dir + file : dir + QLatin1Char('/') + file;
}

void TFormMain::FillFileGroup(bool mainList) {
    QComboBox* combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    QCheckBox* check = mainList ? CheckBoxUpdateMain : CheckBoxUpdateResident;
    QLineEdit* rev = mainList ? EditMainFileRev : EditResidentFileRev;
    QLineEdit* build = mainList ? EditMainFileBuild : EditResidentFileBuild;
    const TUpdateSystem system = ListSystem(mainList);
    const QSignalBlocker blockCombo(combo);
    m_bFilling = true;
    combo->clear();
    QString chosen;
    for (const TUpdateRow& row : m_Operator.GetUpdateRows()) {
        if (row.InstrumentName == m_ModInfo.Module.Instrument && row.System == system &&
            (system == TUpdateSystem::ControlModule || row.ModuleText == m_ModInfo.Module.ModuleID)) {
            chosen = QString::fromStdString(row.File);
        }
    }
    const std::vector<std::string> files = m_Operator.ProposedFiles(m_ModInfo.Module, system);
    int at = -1;
    const QString catalogueDir =
        QDir::cleanPath(QString::fromStdString(m_Operator.GetCatalogue().GetFWDirectory()));
    // Files of the firmware directory are listed by name, files from elsewhere with their full path.
    const auto shown = [&](const QString& path) {
        const QFileInfo info(path);
        return QDir::cleanPath(info.absolutePath()) == catalogueDir ? info.fileName() : path;
    };
    for (const std::string& f : files) {
        const QString path = FullFilePath(QString::fromStdString(f));
        if (!chosen.isEmpty() && path == chosen) {
            at = combo->count();
        }
        combo->addItem(shown(path), path);
    }
    if (!chosen.isEmpty() && at < 0) {
        at = combo->count();
        combo->addItem(shown(chosen), chosen);
    }
    combo->setCurrentIndex(at);
    check->setChecked(m_Operator.IsSelectedForUpdate(m_ModInfo.Module, system));
    check->setEnabled(combo->count() > 0);
    rev->clear();
    build->clear();
    if (at >= 0) {
        TFWFileType type = fwtUnknown;
        TFWFileSystem fs = fwsUnknown;
        std::string target, moduleType, fileRev, fileBuild;
        if (!ZelFWFailed(ZelFWFilesInfo::FileInfo(combo->itemData(at).toString().toStdString(), type, fs,
                                                  target, moduleType, fileRev, fileBuild))) {
            rev->setText(QString::fromStdString(fileRev));
            build->setText(QString::fromStdString(fileBuild));
        }
    }
    combo->setToolTip(combo->currentText());
    m_bFilling = false;
}

void TFormMain::ShowModule(QTreeWidgetItem* node) {
    if (!GetNodeModInfo(node, m_ModInfo)) {
        return;
    }
    m_bFilling = true;
    QWidget* page = PageControlModule->currentWidget();
    const TInstrumentSnapshot snap = m_Operator.Snapshot(m_ModInfo.Module.Instrument);
    const TModuleSnapshot* m = FindModuleSnapshot(snap, m_ModInfo.Module.ModuleID);
    EditModuleID->setText(node->text(0));
    const bool module = m_ModInfo.Kind == 1 && m != nullptr;
    EditMainRev->setText(module ? QString::fromStdString(m->MainRev) : m_ModInfo.Revision);
    EditMainBuild->setText(module ? QString::fromStdString(m->MainBuild) : QString());
    const bool hasResident = module && !m->IsCanSlave;
    EditResidentRev->setText(hasResident ? QString::fromStdString(m->ResidentRev) : QString());
    EditResidentBuild->setText(hasResident ? QString::fromStdString(m->ResidentBuild) : QString());

    FillFileGroup(true);
    // The resident system is offered only for a module that runs its main system; the revision
    // history is kept by such modules only.
    const bool offerResident = module && m_ModInfo.System == 2;
    GroupUpdateResident->setVisible(offerResident);
    PageControlModule->setTabVisible(PageControlModule->indexOf(TabSheetMoreInfo), offerResident);
    if (offerResident) {
        FillFileGroup(false);
    }
    if (PageControlModule->indexOf(page) >= 0 && (page != TabSheetMoreInfo || offerResident)) {
        PageControlModule->setCurrentWidget(page);
    }
    m_bFilling = false;
    if (PageControlModule->currentWidget() == TabSheetMoreInfo) {
        LoadRevisionHistory();
    }
}

void TFormMain::LoadRevisionHistory() {
    StringGridRevHistory->setRowCount(0);
    StringGridRevHistory->setColumnCount(2);
    StringGridRevHistory->setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Revision")});
    MemoBoardInfo->clear();
    if (m_ModInfo.Kind != 1 || m_ModInfo.System == 3) {
        return;
    }
    THourGlass hourglass;
    std::vector<MliftRevisionEntry> rows;
    std::string board;
    m_Operator.RevisionHistory(m_ModInfo.Module, rows, board);
    MemoBoardInfo->setPlainText(QString::fromStdString(board));
    std::size_t extra = 0;
    for (const MliftRevisionEntry& r : rows) {
        extra = std::max(extra, r.Extra.size());
    }
    StringGridRevHistory->setColumnCount(2 + static_cast<int>(extra));
    for (const MliftRevisionEntry& r : rows) {
        QStringList cells = {QString::fromStdString(r.Date), QString::fromStdString(r.Revision)};
        for (const std::string& e : r.Extra) {
            cells << QString::fromStdString(e);
        }
        AddRow(StringGridRevHistory, cells);
    }
    FitColumns(StringGridRevHistory, {120, 90});
}

ZelFWResult TFormMain::BuildUpdateList() {
    QTableWidget* g = StringGridUpgradeModules;
    g->setRowCount(0);
    for (const TUpdateRow& row : m_Operator.GetUpdateRows()) {
        AddRow(g,
               {QString::fromStdString(row.ModuleText), QString::fromStdString(MliftSystemText(row.System)),
                QString::fromStdString(row.InstrumentName), QString()});
        const int r = g->rowCount() - 1;
        g->item(r, 0)->setData(Qt::UserRole, row.Id);
        g->item(r, 3)->setData(Qt::UserRole, row.Progress);
        for (int c = 0; c < 4; ++c) {
            g->item(r, c)->setToolTip(QString::fromStdString(row.File));
        }
    }
    const bool any = g->rowCount() > 0;
    if (any && !PanelUpdate->isVisible()) {
        PanelUpdate->show();
        const int total = SplitterUpdate->height();
        SplitterUpdate->setSizes({std::max(total - m_GridPos, 50), m_GridPos});
    } else if (!any && PanelUpdate->isVisible()) {
        m_GridPos = PanelUpdate->height();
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
    if (m_Operator.IsUpdating()) {
        PanelMain->setEnabled(false);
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
    m_ReportFile = QString::fromStdString(m_Operator.GetReportFile());
    for (QAction* a : {ActionSupportTessaro, ActionFileRunReport, ActionExit, ActionAbout, ActionConfigDirs,
                       ActionHelpOnLiftup}) {
        a->setEnabled(true);
    }
    PanelMain->setEnabled(true);
    // The core drops rows of modules that are gone; only rows that can run enable Start.
    ActionRunUpgrade->setEnabled(m_Operator.CanRunUpdate() && StringGridUpgradeModules->rowCount() > 0);

    QTreeWidgetItem* node = TreeViewMain->currentItem();
    const int level = std::max(NodeLevel(node), 0);
    const std::vector<std::string> names = m_Operator.GetInstrumentNames();
    int connected = 0;
    for (const std::string& n : names) {
        connected += m_Operator.IsConnected(n) ? 1 : 0;
    }
    const int total = static_cast<int>(names.size());
    const bool nodeConnected = level == 1 && m_Operator.IsConnected(node->text(0).toStdString());
    const int kind = node != nullptr ? node->data(0, kRoleKind).toInt() : nkRoot;
    ActionAddInstrument->setEnabled(level <= 1);
    ActionDeleteInstrument->setEnabled(level == 1);
    ActionModifyInstrument->setEnabled(level == 1);
    ActionConnect->setEnabled(level == 0 ? (total > 0 && connected < total) : level == 1 && !nodeConnected);
    ActionDisconnect->setEnabled(level == 0 ? connected > 0 : level == 1 && nodeConnected);
    ActionToggleUpdate->setEnabled(level == 0 ? connected > 0 : level == 1 ? nodeConnected : true);
    ActionIdentifyModule->setEnabled(level == 2 && kind == nkModule);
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
    QMenu* menu = NodeLevel(node) == 2 ? PopupMenuModule : PopupMenuInstrument;
    menu->popup(TreeViewMain->viewport()->mapToGlobal(at));
}

void TFormMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (QTreeWidgetItem* root = TreeViewMain->topLevelItem(0);
        root != nullptr && TreeViewMain->currentItem() == nullptr) {
        TreeViewMain->setCurrentItem(root);
    }
    BuildUpdateList();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    if (m_Operator.IsUpdating()) {
        // The run is stopped safely: downloads are aborted and the modules go back to their main
        // system before the window closes, which happens when the run has ended.
        // Past the last download nothing is cancelled and nothing asked: the window closes once the
        // modules are back in their main system.
        if (m_Operator.CanCancel() && !m_Operator.CancelUpdate(true)) {
            event->ignore();
            return;
        }
        m_bCloseWhenDone = true;
        event->ignore();
        return;
    }
    if (!m_bClosed) {
        m_bClosed = true;
        m_pTickTimer->stop();
        {
            TStatusMessage status(StatusPanel0, false);
            status.Show(Res(24597));
            THourGlass hourglass;
            m_Operator.DeleteInstruments();
            status.Show(QString());
        }
        WriteWindowSettings();
    }
    event->accept();
}

// ---- Connecting ----

void TFormMain::ActionConnectExecute() {
    THourGlass hourglass;
    TStatusMessage status(StatusPanel0, true);
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    ZelFWResult rc = 0;
    if (NodeLevel(node) == 0) {
        rc = m_Operator.ConnectAll();
    } else if (NodeLevel(node) == 1) {
        const std::string name = node->text(0).toStdString();
        if (!m_Operator.IsConnected(name)) {
            rc = m_Operator.Connect(name);
        }
    }
    if (ZelFWFailed(rc)) {
        ShowError(rc);
    }
}

void TFormMain::ActionDisconnectExecute() {
    THourGlass hourglass;
    TStatusMessage status(StatusPanel0, true);
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    ZelFWResult rc = 0;
    if (NodeLevel(node) == 0) {
        rc = m_Operator.DisconnectAll();
    } else if (NodeLevel(node) == 1) {
        const std::string name = node->text(0).toStdString();
        if (m_Operator.IsConnected(name)) {
            rc = m_Operator.Disconnect(name);
        }
    }
    if (ZelFWFailed(rc)) {
        ShowError(rc);
    }
}

void TFormMain::ActionSupportTessaroExecute() {
    if (!m_Operator.SetSupportControlModule(ActionSupportTessaro->isChecked())) {
        // The action toggled its own check mark before this ran; the setting does not change.
        ActionSupportTessaro->setChecked(m_Operator.GetSupportControlModule());
        QMessageBox::information(
            this, QStringLiteral("Modulift"),
            QStringLiteral("This option can only be changed\nas long as no instrument is connected."));
    }
}

void TFormMain::OnStatus(const std::string& text) {
    StatusPanel0->setText(QStringLiteral(" ") + QString::fromStdString(text));
    StatusPanel0->repaint();
}

void TFormMain::OnConnectionChanged(const std::string& instrument, bool connected) {
    if (m_Operator.IsUpdating()) {
        return; // the tree is rebuilt when the run has ended
    }
    if (QTreeWidgetItem* node = FindInstrumentNode(QString::fromStdString(instrument))) {
        RefreshNode(node);
        ShowDetails(TreeViewMain->currentItem());
    }
    UpdateActions();
}

void TFormMain::OnConfigChange(const std::string& instrument, const std::string& moduleId, int reason) {
    OnConnectionChanged(instrument, true);
}

void TFormMain::OnInstrumentError(const std::string& instrument, int errorCode) {
    OnConnectionChanged(instrument, false);
}

void TFormMain::OnInstrumentsChanged() {
    if (TreeViewMain->topLevelItemCount() > 0) {
        BuildTree();
    }
}

// ---- Selecting ----

void TFormMain::ActionToggleUpdateExecute() {
    THourGlass hourglass;
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    const auto toggleInstrument = [this](QTreeWidgetItem* n) {
        const std::string name = n->text(0).toStdString();
        if (m_Operator.IsConnected(name)) {
            m_Operator.SelectInstrument(name, NodeImageIndex(n) != niInstrumentSelected);
        }
    };
    switch (NodeLevel(node)) {
    case 0: {
        std::vector<std::string> names;
        for (int i = 0; i < node->childCount(); ++i) {
            names.push_back(node->child(i)->text(0).toStdString());
        }
        // Each instrument toggles by what it has selected, and only a failure other than a missing
        // file ends the loop.
        m_Operator.SelectInstruments(names, std::nullopt);
        break;
    }
    case 1:
        toggleInstrument(node);
        break;
    case 2: {
        sNodeModInfo info;
        if (!GetNodeModInfo(node, info)) {
            break;
        }
        const bool select = NodeImageIndex(node) != niModuleSelected;
        if (info.Kind == 2) {
            m_Operator.SelectSystem(info.Module, TUpdateSystem::ControlModule, select);
        } else {
            m_Operator.SelectModuleUpdate(info.Module, select);
        }
        break;
    }
    default:
        break;
    }
    // The module's own page shows at once what was just selected or unselected, not what it was before.
    if (NodeLevel(node) == 2 && DetailsBox->currentWidget() == PageControlModule) {
        FillFileGroup(true);
        if (!GroupUpdateResident->isHidden()) {
            FillFileGroup(false);
        }
    }
    SetUpdateColumnWidths();
}

void TFormMain::FileChosen(bool mainList) {
    QComboBox* combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    const TUpdateSystem system = ListSystem(mainList);
    if (combo->currentIndex() < 0) {
        m_Operator.SelectSystem(m_ModInfo.Module, system, false);
        return;
    }
    std::string why;
    const ZelFWResult rc =
        m_Operator.ChooseFile(m_ModInfo.Module, system, combo->currentData().toString().toStdString(), why);
    if (ZelFWFailed(rc) && m_pReporter != nullptr) {
        m_pReporter->WarningMessage(why);
    }
    FillFileGroup(mainList);
}

void TFormMain::CheckBoxClicked(bool mainList) {
    QCheckBox* check = mainList ? CheckBoxUpdateMain : CheckBoxUpdateResident;
    QComboBox* combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    if (check->isChecked() && combo->currentIndex() < 0 && combo->count() > 0) {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(0);
    }
    if (check->isChecked()) {
        FileChosen(mainList);
    } else {
        m_Operator.SelectSystem(m_ModInfo.Module, ListSystem(mainList), false);
        FillFileGroup(mainList);
    }
    UpdateActions();
    SetUpdateColumnWidths();
}

bool TFormMain::FileListsOpen() {
    std::string warning;
    if (m_ModInfo.Kind == 0 || !m_Operator.FilesBlockedByBootModule(m_ModInfo.Module, warning)) {
        return true;
    }
    if (m_pReporter != nullptr) {
        m_pReporter->WarningMessage(warning);
    }
    return false;
}

void TFormMain::BrowseForFirmwareFile(bool mainList) {
    if (m_ModInfo.Kind == 0 || m_Operator.IsUpdating() || !FileListsOpen()) {
        return;
    }
    ZelFWFilesInfo catalogue(m_Operator.GetCatalogue().GetFWDirectory());
    const TFWFileSystem fs = !mainList ? fwsResident : m_ModInfo.System == 3 ? fwsCanSlave : fwsMain;
    TDlgOpenFWFile dialog(this, m_ModInfo.ModuleType, m_ModInfo.Target, fs,
                          static_cast<TFWFileType>(m_ModInfo.Kind), &catalogue);
    if (dialog.exec() != QDialog::Accepted || dialog.SelectedPath().isEmpty()) {
        return;
    }
    std::string why;
    const ZelFWResult rc = m_Operator.ChooseFile(m_ModInfo.Module, ListSystem(mainList),
                                                 dialog.SelectedPath().toStdString(), why);
    if (ZelFWFailed(rc) && m_pReporter != nullptr) {
        m_pReporter->WarningMessage(why);
    }
    FillFileGroup(mainList);
}

void TFormMain::OnUpdateListChanged() {
    if (m_Operator.IsUpdating()) {
        return;
    }
    BuildUpdateList();
    RefreshImages();
    UpdateActions();
}

// ---- The update run ----

void TFormMain::ActionRunUpgradeExecute() {
    if (m_Operator.IsUpdating() || !PanelUpdate->isVisible()) {
        return;
    }
    // Before anything is sent: a run that could not be recorded does not start.
    if (ZelFWFailed(m_Operator.OpenReport())) {
        if (m_pReporter != nullptr) {
            m_pReporter->ErrorMessage("The update cannot start without its report: " +
                                      m_Operator.GetReportProblem());
        }
        return;
    }
    const ZelFWResult rc = m_Operator.RunUpdate();
    if (ZelFWFailed(rc)) {
        ShowError(rc);
    }
}

void TFormMain::OnUpdateStarted() {
    UpdateActions();
    m_ProgressShown = 0;
    ProgressBarOverall->setValue(0);
    ProgressBarOverall->show();
    StatusPanelElapsed->setText(QStringLiteral(" 00:00:00"));
    StatusPanelETA->clear();
    setWindowTitle(QStringLiteral(" 0% updated"));
    StatusPanel0->setText(QStringLiteral(" ") + Res(24595));
    m_pTickTimer->start();
    ActionCancelUpgrade->setEnabled(true);
}

void TFormMain::OnInstrumentStateChanged(const std::string& /*instrument*/, std::int32_t /*state*/) {
    // Past the last download there is nothing left to cancel: the action goes grey instead of doing
    // nothing when pressed.
    if (m_Operator.IsUpdating()) {
        ActionCancelUpgrade->setEnabled(m_Operator.CanCancel());
    }
}

void TFormMain::ActionCancelUpgradeExecute() {
    if (m_Operator.IsUpdating() && !m_Operator.IsCancelled()) {
        m_Operator.CancelUpdate(true);
    }
}

void TFormMain::OnRowChanged(const TUpdateRow& row) {
    QTableWidget* g = StringGridUpgradeModules;
    for (int r = 0; r < g->rowCount(); ++r) {
        if (g->item(r, 0)->data(Qt::UserRole).toInt() == row.Id) {
            QTableWidgetItem* cell = g->item(r, 3);
            // Progress only moves forward on the screen, even when a controller starts over.
            const double shown = cell->data(Qt::UserRole).toDouble();
            cell->setData(Qt::UserRole, std::max(shown, row.Progress));
            QString tip = QString::fromStdString(row.File);
            if (!row.Message.empty()) {
                tip += QLatin1Char('\n') + QString::fromStdString(row.Message);
            }
            cell->setToolTip(tip);
            break;
        }
    }
}

namespace {
QString Hms(std::chrono::seconds s) {
    const long long t = std::max<long long>(s.count(), 0);
    return QString::asprintf("%02lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
}
} // namespace

void TFormMain::OnOverallProgress(double percent, std::chrono::seconds elapsed, std::chrono::seconds eta) {
    const int whole = static_cast<int>(percent);
    if (whole > m_ProgressShown) {
        m_ProgressShown = std::min(whole, 100);
        ProgressBarOverall->setValue(m_ProgressShown);
    }
    StatusPanelElapsed->setText(QStringLiteral(" ") + Hms(elapsed));
    // While the core has no estimate yet, the time so far and the share done give one.
    if (eta.count() <= 0 && percent > 0.5 && percent < 100.0) {
        eta = std::chrono::seconds(static_cast<long long>(elapsed.count() * (100.0 - percent) / percent));
    }
    StatusPanelETA->setText(eta.count() > 0 ? QStringLiteral("ETA ") + Hms(eta) : QString());
    setWindowTitle(QStringLiteral(" %1% updated").arg(m_ProgressShown));
}

void TFormMain::OnUpdateFinished(const std::vector<TSummaryRow>& summary) {
    m_pTickTimer->stop();
    ActionCancelUpgrade->setEnabled(false);
    m_LastSummary = summary;
    StatusPanel0->setText(QStringLiteral(" ") + Res(24598));
    // The summary is a dialog of its own; it opens once the core has returned from this call.
    QTimer::singleShot(0, this, &TFormMain::FinishUpdate);
}

void TFormMain::FinishUpdate() {
    if (!m_bCloseWhenDone) {
        std::vector<TDLResultRow> rows;
        for (const TSummaryRow& s : m_LastSummary) {
            rows.push_back({QString::fromStdString(s.Module), QString::fromStdString(s.System),
                            QString::fromStdString(s.Result), QString::fromStdString(s.OldRev),
                            QString::fromStdString(s.NewRev), QString::fromStdString(s.Message)});
        }
        TDlgDLResults dialog(this, QString::fromStdString(m_Operator.GetReportFile()), rows);
        if (OnSummaryShown) {
            OnSummaryShown(dialog);
        } else {
            dialog.exec();
        }
    }
    StatusPanel0->clear();
    ProgressBarOverall->hide();
    StatusPanelElapsed->clear();
    StatusPanelETA->clear();
    setWindowTitle(QStringLiteral("Modulift"));
    QTreeWidgetItem* root = TreeViewMain->topLevelItem(0);
    if (root != nullptr) {
        TreeViewMain->setCurrentItem(root);
        for (int i = 0; i < root->childCount(); ++i) {
            SetImage(root->child(i), niNeedsRefresh);
        }
    }
    BuildTree();
    UpdateActions();
    if (m_bCloseWhenDone) {
        close();
    }
}

// ---- Module tools ----

void TFormMain::ActionIdentifyModuleExecute() {
    sNodeModInfo info;
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (GetNodeModInfo(node, info) && node->data(0, kRoleKind).toInt() == nkModule) {
        THourGlass hourglass;
        m_Operator.IdentifyModule(info.Module);
    }
}

void TFormMain::PrepareModuleMenu() {
    MenuItemSendInstruction->setVisible(false);
    MenuItemConvertSeparator->setVisible(false);
    for (QAction* item : MenuItemConvert) {
        item->setVisible(false);
        item->setText(QString());
    }
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    sNodeModInfo info;
    if (!GetNodeModInfo(node, info) || node->data(0, kRoleKind).toInt() != nkModule) {
        return;
    }
    MenuItemSendInstruction->setVisible(true);
    const std::vector<std::string> targets = m_Operator.ConversionTargets(info.Module);
    for (std::size_t i = 0; i < targets.size() && i < 4; ++i) {
        MenuItemConvert[i]->setText(QStringLiteral("Convert to ") + QString::fromStdString(targets[i]));
        MenuItemConvert[i]->setVisible(true);
    }
    MenuItemConvertSeparator->setVisible(true);
}

void TFormMain::MenuItemConvertClick(QAction* item) {
    sNodeModInfo info;
    if (!GetNodeModInfo(TreeViewMain->currentItem(), info)) {
        return;
    }
    const QString target = item->text().right(6);
    const QString question =
        QStringLiteral("The type of module ") + QString::fromStdString(info.Module.ModuleID) +
        QStringLiteral(" will be converted to ") + target + QStringLiteral(".") +
        QStringLiteral("\nThis operation might take some time, please wait until the converted module\n"
                       "reappears in the list.") +
        QStringLiteral("\n\nDo you want to continue ?");
    if (QMessageBox::information(this, QStringLiteral("Modulift"), question,
                                 QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
        return;
    }
    if (ZelFWFailed(m_Operator.ConvertModule(info.Module, target.toStdString()))) {
        QMessageBox::warning(this, QStringLiteral("Modulift"),
                             QStringLiteral("The type of this module cannot be changed!"));
        return;
    }
    // The module leaves and comes back under its new type; the busy cursor stays until it is shown.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

void TFormMain::MenuItemSendInstructionClick() {
    sNodeModInfo info;
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (!GetNodeModInfo(node, info) || node->data(0, kRoleKind).toInt() != nkModule) {
        return;
    }
    TDlgInstruction dialog(this, m_Operator, info.Module);
    dialog.exec();
}

// ---- Instruments and directories ----

void TFormMain::ActionAddInstrumentExecute() {
    TFormModifyInstrument dialog(this, TFormModifyInstrument::kModeAdd);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // A refusal of the settings was already ruled out by the dialog's check.
    if (!ZelFWFailed(m_Operator.AddInstrument(dialog.InstrumentName().trimmed().toStdString(),
                                              dialog.InstrumentAddress().trimmed().toStdString()))) {
        BuildTree();
    }
}

void TFormMain::ActionModifyInstrumentExecute() {
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (NodeLevel(node) != 1) {
        return;
    }
    const std::string oldName = node->text(0).toStdString();
    // A changed address takes effect with the next connection; the instrument stays disconnected.
    if (m_Operator.IsConnected(oldName) && ZelFWFailed(m_Operator.Disconnect(oldName))) {
        return;
    }
    TFormModifyInstrument dialog(this, TFormModifyInstrument::kModeModify);
    dialog.SetInstrument(node->text(0));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QString newName = dialog.InstrumentName().trimmed();
    // The node carries the new name before the core reports the change, so that the tree keeps it in
    // its place instead of dropping it and adding a new one at the end.
    node->setText(0, newName);
    node->setData(0, kRoleInstrument, newName);
    if (ZelFWFailed(m_Operator.ModifyInstrument(dialog.GetModifiedName().toStdString(), newName.toStdString(),
                                                dialog.InstrumentAddress().trimmed().toStdString()))) {
        if (QTreeWidgetItem* same = FindInstrumentNode(newName)) {
            same->setText(0, QString::fromStdString(oldName));
            same->setData(0, kRoleInstrument, QString::fromStdString(oldName));
        }
        return;
    }
    BuildTree();
    if (QTreeWidgetItem* renamed = FindInstrumentNode(newName)) {
        TreeViewMain->setCurrentItem(renamed);
        ShowDetails(renamed);
    }
}

void TFormMain::ActionDeleteInstrumentExecute() {
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (NodeLevel(node) != 1) {
        return;
    }
    const std::string name = node->text(0).toStdString();
    TreeViewMain->setCurrentItem(TreeViewMain->topLevelItem(0));
    if (m_Operator.IsConnected(name) && ZelFWFailed(m_Operator.Disconnect(name))) {
        return;
    }
    if (!ZelFWFailed(m_Operator.RemoveInstrument(name))) {
        BuildTree();
    }
}

void TFormMain::ActionConfigDirsExecute() {
    TDlgConfigDirs dialog(this);
    if (dialog.exec() != QDialog::Accepted || m_pConfig == nullptr) {
        return;
    }
    const std::string dir = dialog.Directory().toStdString();
    const std::string report = dialog.ProtocolFile().toStdString();
    m_Operator.ResetFileSelections();
    ZelFWResult rc = m_pConfig->SetFWFilesPath(dir);
    if (!ZelFWFailed(rc)) {
        rc = m_pConfig->SetReportFile(report);
    }
    if (!ZelFWFailed(rc)) {
        m_ReportFile = QString::fromStdString(report);
        m_Operator.GetCatalogue().SetFWDirectory(dir);
        rc = m_Operator.RescanFiles();
        // A directory without firmware yet is no failure of the command.
        if (rc == ZELFW_E_NO_FW_FILE) {
            rc = 0;
        }
    }
    if (!ZelFWFailed(rc) && m_pReporter != nullptr) {
        rc = m_pReporter->Init(report);
    }
    if (ZelFWFailed(rc)) {
        ShowError(rc);
    }
    BuildTree();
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
    const QStringList candidates = {exeDir.filePath(name),
                                    exeDir.filePath(QStringLiteral("../share/mlift/") + name)};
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
        m_pReporter->ErrorMessage(QStringLiteral("The help file could not be displayed (error %1):\n%2")
                                      .arg(error)
                                      .arg(path)
                                      .toStdString());
    }
}

void TFormMain::ActionAboutExecute() {
    ZelFWShowAbout();
}
