#include "gui/TFormMain.hpp"

#include "gui/TDlgConfigDirs.hpp"
#include "gui/TDlgDLResults.hpp"
#include "gui/TDlgInstruction.hpp"
#include "gui/TFormModifyInstrument.hpp"
#include "gui/THelpDocument.hpp"
#include "gui/THourGlass.hpp"
#include "gui/TInstrumentPanes.hpp"
#include "gui/TMainActions.hpp"
#include "gui/TModulePane.hpp"
#include "gui/TNodeImages.hpp"
#include "gui/TOpenDocument.hpp"
#include "gui/TReportPane.hpp"
#include "gui/TStatusMessage.hpp"
#include "gui/TUpdateListView.hpp"
#include "gui/TWidgetKit.hpp"
#include "support/ZelFWAbout.hpp"
#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDockWidget>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

namespace {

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

// The details ask for the room of the pane they show, not of the largest one: the update list below
// keeps its height beside a short pane and gives way only to one that needs it.
class TDetailsStack : public QStackedWidget {
public:
    TDetailsStack() {
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override {
        return currentWidget() != nullptr ? currentWidget()->sizeHint() : QStackedWidget::sizeHint();
    }
    QSize minimumSizeHint() const override {
        return currentWidget() != nullptr ? currentWidget()->minimumSizeHint()
                                          : QStackedWidget::minimumSizeHint();
    }
};

} // namespace

TFormMain::TFormMain() {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Modulift"));
    setWindowIcon(NodeImage(niRoot));
    m_pActions = new TMainActions(this);
    CreateCentralArea();
    BindActions();
    CreateStatusBar();
    CreateReportPane();
    // Dialogs are modal, so the window's own F1 does not reach them; each one opens the help itself.
    THelpDocument::InstallHelpKey(this, [this](const QString& topic) { OpenHelp(topic); });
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
    // The parts hold the core by reference, and the core is gone before the window's children are: a
    // part taken down must not tell the window (or itself) to show something anew.
    for (QObject* part : std::initializer_list<QObject*>{TreeViewMain, PageControlModule, PanelUpdate,
                                                         PaneAllInstruments, PaneInstrument, m_pActions}) {
        part->blockSignals(true);
    }
}

double TFormMain::Scale() const {
    return GuiScale(this);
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
    const QString status = StatusPanel0->text();
    try {
        handler();
        // What the command announced is done; the run's own texts stay while it goes on, and so does
        // what a module tool that the command started waits for.
        if (!m_Operator.IsUpdating() && StatusPanel0->text() != m_ToolStatus) {
            StatusPanel0->setText(status);
        }
        UpdateActions();
    } catch (...) {
        // A failing command must not take the window down; the state it left is shown as it is.
    }
    m_pCurrentAction = nullptr;
}

void TFormMain::BindActions() {
    TMainActions& a = *m_pActions;
    Bind(a.ActionConnect, &TFormMain::ActionConnectExecute);
    Bind(a.ActionDisconnect, &TFormMain::ActionDisconnectExecute);
    Bind(a.ActionToggleUpdate, &TFormMain::ActionToggleUpdateExecute);
    Bind(a.ActionRunUpgrade, &TFormMain::ActionRunUpgradeExecute);
    Bind(a.ActionCancelUpgrade, &TFormMain::ActionCancelUpgradeExecute);
    Bind(a.ActionIdentifyModule, &TFormMain::ActionIdentifyModuleExecute);
    Bind(a.ActionAddInstrument, &TFormMain::ActionAddInstrumentExecute);
    Bind(a.ActionModifyInstrument, &TFormMain::ActionModifyInstrumentExecute);
    Bind(a.ActionDeleteInstrument, &TFormMain::ActionDeleteInstrumentExecute);
    Bind(a.ActionConfigDirs, &TFormMain::ActionConfigDirsExecute);
    Bind(a.ActionFileRunReport, &TFormMain::ActionFileRunReportExecute);
    Bind(a.ActionExit, &TFormMain::ActionExitExecute);
    Bind(a.ActionHelpOnLiftup, &TFormMain::ActionHelpOnLiftupExecute);
    Bind(a.ActionAbout, &TFormMain::ActionAboutExecute);
    Bind(a.ActionSupportTessaro, &TFormMain::ActionSupportTessaroExecute);
    connect(a.MenuItemSendInstruction, &QAction::triggered, this, [this] { MenuItemSendInstructionClick(); });
    for (QAction* item : a.MenuItemConvert) {
        connect(item, &QAction::triggered, this, [this, item] { MenuItemConvertClick(item); });
    }
    connect(a.PopupMenuModule, &QMenu::aboutToShow, this, [this] {
        PrepareModuleMenu();
        UpdateActions();
    });
    connect(a.PopupMenuInstrument, &QMenu::aboutToShow, this, &TFormMain::UpdateActions);
}

void TFormMain::CreateCentralArea() {
    const double s = Scale();
    TreeViewMain = new TInstrumentTree(m_Operator);
    connect(TreeViewMain, &QTreeWidget::currentItemChanged, this, [this] { TreeViewMainChange(); });
    connect(TreeViewMain, &QWidget::customContextMenuRequested, this, &TFormMain::TreeContextMenu);
    m_pActions->ActionToggleUpdate->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    TreeViewMain->addAction(m_pActions->ActionToggleUpdate);

    DetailsBox = new TDetailsStack;
    DetailsBox->setObjectName(QStringLiteral("DetailsBox"));
    PaneAllInstruments = new TAllInstrumentsPane(m_Operator);
    PaneInstrument = new TInstrumentPane(m_Operator, *TreeViewMain);
    PageControlModule = new TModulePane(m_Operator, *TreeViewMain, m_pActions->ActionIdentifyModule);
    connect(PageControlModule, &TModulePane::SelectionChanged, this, [this] {
        UpdateActions();
        PanelUpdate->SetColumnWidths();
    });
    DetailsBox->addWidget(PaneAllInstruments);
    DetailsBox->addWidget(PaneInstrument);
    DetailsBox->addWidget(PageControlModule);
    auto* detailsFrame = new QFrame;
    detailsFrame->setObjectName(QStringLiteral("FrameDetails"));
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
    // The tree with the details is the "main panel" that takes no input while an update runs.
    PanelMain = SplitterTree;

    PanelUpdate = new TUpdateListView;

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
        PanelUpdate->SetColumnWidths();
    });
    setCentralWidget(SplitterUpdate);

    auto* exitFilter = new TGridExitFilter(this);
    for (QTableWidget* g : findChildren<QTableWidget*>()) {
        SetGridRowHeight(g, 150);
        g->installEventFilter(exitFilter);
    }
}

void TFormMain::CreateStatusBar() {
    const double s = Scale();
    StatusPanel0 = new QLabel;
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setMinimumWidth(static_cast<int>(200 * s));
    auto* progressHolder = new QWidget;
    progressHolder->setObjectName(QStringLiteral("PanelProgress"));
    progressHolder->setFixedWidth(static_cast<int>(150 * s));
    ProgressBarOverall = new QProgressBar(progressHolder);
    ProgressBarOverall->setObjectName(QStringLiteral("ProgressBarOverall"));
    ProgressBarOverall->setRange(0, 100);
    ProgressBarOverall->setValue(0);
    auto* holderLayout = new QHBoxLayout(progressHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(ProgressBarOverall);
    ProgressBarOverall->hide();
    // Elapsed time and time left share one panel, so that the status text keeps the width it needs.
    StatusPanelElapsed = new QLabel;
    StatusPanelElapsed->setObjectName(QStringLiteral("StatusPanelElapsed"));
    StatusPanelElapsed->setAlignment(Qt::AlignCenter);
    StatusPanelElapsed->setFixedWidth(static_cast<int>(150 * s));
    StatusPanelElapsed->setToolTip(
        QStringLiteral("Time since the update started, and the estimated time left"));
    statusBar()->addWidget(StatusPanel0, 1);
    statusBar()->addPermanentWidget(progressHolder);
    statusBar()->addPermanentWidget(StatusPanelElapsed);
}

void TFormMain::CreateReportPane() {
    PaneReport = new TReportPane;
    auto* dock = new QDockWidget(QStringLiteral("Report"), this);
    dock->setObjectName(QStringLiteral("DockReport"));
    dock->setWidget(PaneReport);
    addDockWidget(Qt::BottomDockWidgetArea, dock);
    // Shown on demand: the designed window has no room to spare for it.
    dock->hide();
    QAction* toggle = dock->toggleViewAction();
    toggle->setObjectName(QStringLiteral("ActionShowReport"));
    toggle->setText(QStringLiteral("Show &Report"));
    toggle->setToolTip(QStringLiteral("The report's lines since the program started, as they are written"));
    m_pActions->MenuFile->insertAction(m_pActions->ActionExit, toggle);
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
        PageControlModule->SetReporter(m_pReporter);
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
        // The height the operator gave the list; a window too small for it squeezes the panel, and
        // that must not become the height of the next start.
        {zelfwini::kKeyGridPos, m_GridPos},
    };
    for (const auto& [key, value] : values) {
        m_pConfig->WriteIniString(zelfwini::kSecWindow, key, std::to_string(value));
    }
}

void TFormMain::RefreshNode(QTreeWidgetItem* node) {
    TreeViewMain->RefreshNode(node);
}

bool TFormMain::GetNodeModInfo(const QTreeWidgetItem* node, sNodeModInfo& info) const {
    return TreeViewMain->GetNodeModInfo(node, info);
}

ZelFWResult TFormMain::BuildTree() {
    THourGlass hourglass;
    TreeViewMain->Sync();
    ShowDetails(TreeViewMain->currentItem());
    BuildUpdateList();
    UpdateActions();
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
        PaneAllInstruments->ShowAllInstruments();
        break;
    case 1:
        DetailsBox->setCurrentWidget(PaneInstrument);
        PaneInstrument->ShowInstrument(node);
        break;
    default:
        DetailsBox->setCurrentWidget(PageControlModule);
        PageControlModule->ShowModule(node);
        break;
    }
    ApplyGridPos();
    return 0;
}

void TFormMain::ApplyGridPos() {
    if (!PanelUpdate->isVisible()) {
        return;
    }
    // The splitter gives the list what the details leave of the operator's height.
    const int total = SplitterUpdate->height();
    SplitterUpdate->setSizes({std::max(total - m_GridPos, 50), m_GridPos});
}

ZelFWResult TFormMain::BuildUpdateList() {
    PanelUpdate->Build(m_Operator.GetUpdateRows());
    const bool any = PanelUpdate->RowCount() > 0;
    if (any && !PanelUpdate->isVisible()) {
        PanelUpdate->show();
        ApplyGridPos();
    } else if (!any && PanelUpdate->isVisible()) {
        PanelUpdate->hide();
    }
    PanelUpdate->SetColumnWidths();
    return 0;
}

void TFormMain::UpdateActions() {
    TMainActions::sState state;
    state.Updating = m_Operator.IsUpdating();
    if (state.Updating) {
        PanelMain->setEnabled(false);
        m_pActions->Enable(state);
        return;
    }
    m_ReportFile = QString::fromStdString(m_Operator.GetReportFile());
    PaneReport->SetFile(m_ReportFile);
    PanelMain->setEnabled(true);
    // The core drops rows of modules that are gone; only rows that can run enable Start.
    state.CanRun = m_Operator.CanRunUpdate() && PanelUpdate->RowCount() > 0;
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    // Nothing selected (a click on the tree's empty space) offers no command that needs a node.
    state.Level = NodeLevel(node);
    const std::vector<std::string> names = m_Operator.GetInstrumentNames();
    for (const std::string& n : names) {
        state.Connected += m_Operator.IsConnected(n) ? 1 : 0;
    }
    state.Instruments = static_cast<int>(names.size());
    state.NodeConnected = state.Level == 1 && m_Operator.IsConnected(node->text(0).toStdString());
    state.IdentifiableModule = TInstrumentTree::NodeKind(node) == nkModule;
    m_pActions->Enable(state);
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
    QMenu* menu = NodeLevel(node) == 2 ? m_pActions->PopupMenuModule : m_pActions->PopupMenuInstrument;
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
        ConnectSideBySide(node);
        return;
    }
    if (NodeLevel(node) == 1) {
        const std::string name = node->text(0).toStdString();
        if (!m_Operator.IsConnected(name)) {
            rc = m_Operator.Connect(name);
        }
    }
    if (ZelFWFailed(rc)) {
        ShowError(rc);
    }
}

void TFormMain::ConnectSideBySide(QTreeWidgetItem* root) {
    // Every instrument below the root that is not connected yet, all at once: the lab takes as long as
    // its slowest instrument, and one that does not answer keeps none of the others from connecting.
    std::vector<std::string> names;
    for (int i = 0; i < root->childCount(); ++i) {
        const std::string name = root->child(i)->text(0).toStdString();
        if (!m_Operator.IsConnected(name)) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        return;
    }
    std::vector<MliftConnectResult> each;
    m_Operator.ConnectAll(names, &each);
    // One box names every instrument that could not be connected, each with its cause.
    std::string failures;
    for (const MliftConnectResult& r : each) {
        if (ZelFWFailed(r.Result)) {
            std::string text;
            ZelFWReporter::ErrorText(r.Result, text);
            failures += (failures.empty() ? "" : "\n") + r.Instrument + ": " + text;
        }
    }
    if (!failures.empty() && m_pReporter != nullptr) {
        m_pReporter->ErrorMessage(failures);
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
    if (!m_Operator.SetSupportControlModule(m_pActions->ActionSupportTessaro->isChecked())) {
        // The action toggled its own check mark before this ran; the setting does not change.
        m_pActions->ActionSupportTessaro->setChecked(m_Operator.GetSupportControlModule());
        QMessageBox::information(
            this, QStringLiteral("Modulift"),
            QStringLiteral("This option can only be changed\nas long as no instrument is connected."));
    }
}

void TFormMain::OnStatus(const std::string& text) {
    if (m_Operator.IsUpdating()) {
        m_RunStatus = QString::fromStdString(text);
        ShowRunStatus();
        return;
    }
    ShowCoreStatus(QString::fromStdString(text));
}

void TFormMain::ShowCoreStatus(const QString& text) {
    const QString shown = QStringLiteral(" ") + text;
    StatusPanel0->setText(shown);
    StatusPanel0->repaint();
    if (m_pCurrentAction != nullptr || m_Operator.IsUpdating()) {
        return;
    }
    // Work that the core does on its own (a connection that came back, a module that appeared) runs in
    // one piece on this thread: when the loop turns again it has ended.
    QTimer::singleShot(0, this, [this, shown] {
        if (StatusPanel0->text() == shown && !m_Operator.IsUpdating()) {
            StatusPanel0->setText(m_RestingStatus);
        }
    });
}

void TFormMain::ShowToolStatus(const QString& text) {
    m_ToolStatus = QStringLiteral(" ") + text;
    StatusPanel0->setText(m_ToolStatus);
}

void TFormMain::EndToolStatus(const QString& text) {
    const QString shown = QStringLiteral(" ") + text;
    if (m_ToolStatus == shown) {
        m_ToolStatus.clear();
    }
    if (StatusPanel0->text() == shown && !m_Operator.IsUpdating()) {
        StatusPanel0->setText(m_RestingStatus);
    }
}

void TFormMain::OnConnectionChanged(const std::string& instrument, bool connected) {
    if (m_Operator.IsUpdating()) {
        return; // the tree is rebuilt when the run has ended
    }
    if (QTreeWidgetItem* node = TreeViewMain->FindInstrumentNode(QString::fromStdString(instrument))) {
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
        if (info.Kind == fwtControlModule) {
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
        PageControlModule->RefreshFileGroups();
    }
    PanelUpdate->SetColumnWidths();
}

void TFormMain::LoadRevisionHistory() {
    PageControlModule->LoadRevisionHistory();
}

bool TFormMain::FileListsOpen() {
    return PageControlModule->FileListsOpen();
}

void TFormMain::FileChosen(bool mainList) {
    PageControlModule->FileChosen(mainList);
}

void TFormMain::CheckBoxClicked(bool mainList) {
    PageControlModule->CheckBoxClicked(mainList);
}

void TFormMain::BrowseForFirmwareFile(bool mainList) {
    PageControlModule->BrowseForFirmwareFile(mainList);
}

void TFormMain::OnUpdateListChanged() {
    if (m_Operator.IsUpdating()) {
        return;
    }
    BuildUpdateList();
    TreeViewMain->RefreshImages();
    UpdateActions();
}

// ---- The update run ----

void TFormMain::ActionRunUpgradeExecute() {
    if (m_Operator.IsUpdating() || !PanelUpdate->isVisible()) {
        return;
    }
    // Rows whose instrument went since the list was shown cannot run: the list is shown anew instead of
    // starting a run that would fail for a reason it does not name.
    if (!m_Operator.CanRunUpdate()) {
        BuildUpdateList();
        UpdateActions();
        return;
    }
    if (!ConfirmRevisions()) {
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

bool TFormMain::ConfirmRevisions() {
    QStringList lines;
    int more = 0;
    for (const TUpdateRow& row : m_Operator.GetUpdateRows()) {
        QString line;
        const QString what = QString::fromStdString(row.ModuleText) + QStringLiteral(" (") +
                             QString::fromStdString(MliftSystemText(row.System)) + QStringLiteral(")");
        if (row.Relation == TRevisionRelation::Same) {
            line = what + QStringLiteral(" already runs this revision (") +
                   QString::fromStdString(row.FileRev) + QStringLiteral(").");
        } else if (row.Relation == TRevisionRelation::Older) {
            line = what + QStringLiteral(" runs ") + QString::fromStdString(row.OldRev) +
                   QStringLiteral(", which is newer than the file (") + QString::fromStdString(row.FileRev) +
                   QStringLiteral(").");
        } else {
            continue;
        }
        // A whole instrument of them would make a box taller than the screen.
        if (lines.size() < 8) {
            lines << line;
        } else {
            ++more;
        }
    }
    if (lines.isEmpty()) {
        return true;
    }
    if (more > 0) {
        lines << QStringLiteral("... and %1 more.").arg(more);
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("Modulift"), lines.join(QLatin1Char('\n')),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setInformativeText(QStringLiteral("Update these rows anyway?"));
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void TFormMain::OnUpdateStarted() {
    UpdateActions();
    m_ProgressShown = 0;
    ProgressBarOverall->setValue(0);
    ProgressBarOverall->show();
    StatusPanelElapsed->setText(QStringLiteral(" 00:00:00"));
    setWindowTitle(QStringLiteral(" 0% updated"));
    m_RunStatus = Res(24595);
    StatusPanel0->setText(QStringLiteral(" ") + m_RunStatus);
    for (const TUpdateRow& row : m_Operator.GetUpdateRows()) {
        PanelUpdate->ShowRow(row, false);
    }
    m_pTickTimer->start();
    m_pActions->ActionCancelUpgrade->setEnabled(true);
}

void TFormMain::OnInstrumentStateChanged(const std::string& /*instrument*/, std::int32_t /*state*/) {
    // Past the last download there is nothing left to cancel: the action goes grey instead of doing
    // nothing when pressed.
    if (m_Operator.IsUpdating()) {
        m_pActions->ActionCancelUpgrade->setEnabled(m_Operator.CanCancel());
    }
}

void TFormMain::ActionCancelUpgradeExecute() {
    if (m_Operator.IsUpdating() && !m_Operator.IsCancelled()) {
        m_Operator.CancelUpdate(true);
    }
}

void TFormMain::OnRowChanged(const TUpdateRow& row) {
    PanelUpdate->ShowRow(row, m_Operator.IsCancelled());
    if (m_Operator.IsUpdating()) {
        ShowRunStatus();
    }
}

namespace {
QString Hms(std::chrono::seconds s) {
    const long long t = std::max<long long>(s.count(), 0);
    return QString::asprintf("%02lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
}
} // namespace

void TFormMain::ShowRunStatus() {
    QString text = m_RunStatus;
    QString tip;
    for (const TUpdateRow& row : m_Operator.GetUpdateRows()) {
        if (row.ReturnSecondsLeft >= 0) {
            // Short enough for the panel at the window's designed width; the tooltip says which way.
            const int left = row.ReturnSecondsLeft;
            const QString time =
                QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
            const QString module = QString::fromStdString(row.ModuleText);
            text = QStringLiteral("Waiting for %1 to return: %2 left").arg(module, time);
            tip = QStringLiteral("%1 was switched into its %2 system; the update waits for it to come back "
                                 "there, %3 at the most")
                      .arg(module, row.ReturnToMain ? QStringLiteral("main") : QStringLiteral("resident"),
                           time);
            break;
        }
    }
    text.prepend(QLatin1Char(' '));
    if (StatusPanel0->text() != text) {
        StatusPanel0->setText(text);
    }
    StatusPanel0->setToolTip(tip);
}

void TFormMain::OnOverallProgress(double percent, std::chrono::seconds elapsed, std::chrono::seconds eta) {
    const int whole = static_cast<int>(percent);
    if (whole > m_ProgressShown) {
        m_ProgressShown = std::min(whole, 100);
        ProgressBarOverall->setValue(m_ProgressShown);
    }
    // The core's estimate covers the whole run; until it has one only the time so far is shown.
    QString times = QStringLiteral(" ") + Hms(elapsed);
    if (eta.count() > 0) {
        times += QStringLiteral(", ") + Hms(eta) + QStringLiteral(" left");
    }
    StatusPanelElapsed->setText(times);
    setWindowTitle(QStringLiteral(" %1% updated").arg(m_ProgressShown));
}

void TFormMain::OnUpdateFinished(const std::vector<TSummaryRow>& summary) {
    m_pTickTimer->stop();
    m_pActions->ActionCancelUpgrade->setEnabled(false);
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
    m_RunStatus.clear();
    setWindowTitle(QStringLiteral("Modulift"));
    TreeViewMain->MarkAllForRefresh();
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
    if (!GetNodeModInfo(node, info) || TInstrumentTree::NodeKind(node) != nkModule) {
        return;
    }
    // The module makes itself known on the instrument; the window goes on meanwhile.
    const QString text =
        QStringLiteral("Identifying module %1...").arg(QString::fromStdString(info.Module.ModuleID));
    ShowToolStatus(text);
    const QPointer<TFormMain> guard(this);
    m_IdentifyCall = m_Operator.IdentifyModuleAsync(info.Module, [guard, text](ZelFWResult) {
        if (guard) {
            guard->EndToolStatus(text);
        }
    });
}

void TFormMain::PrepareModuleMenu() {
    m_pActions->MenuItemSendInstruction->setVisible(false);
    m_pActions->MenuItemConvertSeparator->setVisible(false);
    for (QAction* item : m_pActions->MenuItemConvert) {
        item->setVisible(false);
        item->setText(QString());
    }
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    sNodeModInfo info;
    if (!GetNodeModInfo(node, info) || TInstrumentTree::NodeKind(node) != nkModule) {
        return;
    }
    m_pActions->MenuItemSendInstruction->setVisible(true);
    const std::vector<std::string> targets = m_Operator.ConversionTargets(info.Module);
    for (std::size_t i = 0; i < targets.size() && i < 4; ++i) {
        m_pActions->MenuItemConvert[i]->setText(QStringLiteral("Convert to ") +
                                                QString::fromStdString(targets[i]));
        m_pActions->MenuItemConvert[i]->setVisible(true);
    }
    m_pActions->MenuItemConvertSeparator->setVisible(true);
}

void TFormMain::PrepareConvertQuestion(QMessageBox& box, const QString& module, const QString& target) {
    // No line breaks of its own: the box wraps the sentences to its width.
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Modulift"));
    box.setText(QStringLiteral("The type of module ") + module + QStringLiteral(" will be converted to ") +
                target + QStringLiteral("."));
    box.setInformativeText(QStringLiteral("This operation might take some time. Please wait until the "
                                          "converted module reappears in the list.\n\n"
                                          "Do you want to continue?"));
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
}

void TFormMain::MenuItemConvertClick(QAction* item) {
    sNodeModInfo info;
    if (!GetNodeModInfo(TreeViewMain->currentItem(), info)) {
        return;
    }
    const QString target = item->text().right(6);
    QMessageBox box(this);
    PrepareConvertQuestion(box, QString::fromStdString(info.Module.ModuleID), target);
    if (box.exec() != QMessageBox::Ok) {
        return;
    }
    const QString text = QStringLiteral("Converting module %1 to %2...")
                             .arg(QString::fromStdString(info.Module.ModuleID), target);
    ShowToolStatus(text);
    const QPointer<TFormMain> guard(this);
    m_ConvertCall =
        m_Operator.ConvertModuleAsync(info.Module, target.toStdString(), [guard, text](ZelFWResult rc) {
            if (!guard) {
                return;
            }
            guard->EndToolStatus(text);
            if (ZelFWFailed(rc)) {
                QMessageBox::warning(guard, QStringLiteral("Modulift"),
                                     QStringLiteral("The type of this module cannot be changed!"));
                return;
            }
            // The module leaves and comes back under its new type; the busy cursor stays until it is shown.
            QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        });
}

void TFormMain::MenuItemSendInstructionClick() {
    sNodeModInfo info;
    QTreeWidgetItem* node = TreeViewMain->currentItem();
    if (!GetNodeModInfo(node, info) || TInstrumentTree::NodeKind(node) != nkModule) {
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
    node->setData(0, TInstrumentTree::kRoleInstrument, newName);
    if (ZelFWFailed(m_Operator.ModifyInstrument(dialog.GetModifiedName().toStdString(), newName.toStdString(),
                                                dialog.InstrumentAddress().trimmed().toStdString()))) {
        if (QTreeWidgetItem* same = TreeViewMain->FindInstrumentNode(newName)) {
            same->setText(0, QString::fromStdString(oldName));
            same->setData(0, TInstrumentTree::kRoleInstrument, QString::fromStdString(oldName));
        }
        return;
    }
    BuildTree();
    if (QTreeWidgetItem* renamed = TreeViewMain->FindInstrumentNode(newName)) {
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
    if (m_ReportFile.isEmpty()) {
        return;
    }
    const QString path = m_ReportFile;
    TOpenDocument::Open(path, this, [this, path](const QString& why) {
        if (m_pReporter != nullptr) {
            m_pReporter->ErrorMessage(QStringLiteral("The protocol file could not be opened (%1):\n%2")
                                          .arg(why, path)
                                          .toStdString());
        }
    });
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
    OpenHelp(THelpDocument::Topic(objectName()));
}

void TFormMain::OpenHelp(const QString& topic) {
    const QString path = HelpDocumentPath();
    TOpenDocument::Open(path, this, [this, path](const QString& why) {
        if (m_pReporter != nullptr) {
            m_pReporter->ErrorMessage(QStringLiteral("The help file could not be displayed (%1):\n%2")
                                          .arg(why, path)
                                          .toStdString());
        }
    });
    // The desktop opens the document at its start; the status bar names the section to turn to.
    if (!topic.isEmpty() && topic != THelpDocument::Topic(objectName())) {
        const int page = THelpDocument::TopicPage(path, topic);
        const QString where = page > 0 ? QStringLiteral(" (page %1)").arg(page) : QString();
        statusBar()->showMessage(
            QStringLiteral(" Help: see the section \"%1\"%2 of the manual.").arg(topic, where), 15000);
    }
}

void TFormMain::ActionAboutExecute() {
    ZelFWShowAbout();
}
