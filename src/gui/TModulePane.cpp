/*
 * Shows the module selected in the tree on three pages and lets the operator choose the firmware
 * files to update it with. ShowModule stores the node's description in m_ModInfo, on which the
 * other methods work, and fills the pages; the choices themselves live in the operator object, and
 * FillFileGroup reads them back after each change. The revision history is read only when its page
 * is open, by a request whose answer comes later through RevisionHistoryArrived. While m_bFilling
 * is set, the handlers of the lists, boxes and pages ignore signals.
 */
#include "gui/TModulePane.hpp"

#include "gui/TDlgOpenFWFile.hpp"
#include "gui/THourGlass.hpp"
#include "gui/TToolWait.hpp"
#include "gui/TWidgetKit.hpp"
#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWReporter.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <functional>

namespace {

// A file list asks before it opens: while a module behind the access point waits in its boot system the
// lists stay shut (the gate tells the operator why), by mouse and by the keys that open a list.
class TFileListGate : public QObject {
public:
    TFileListGate(QObject* parent, std::function<bool()> mayOpen)
        : QObject(parent), m_MayOpen(std::move(mayOpen)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A press of any mouse button counts as an attempt to open the list.
        bool opens = event->type() == QEvent::MouseButtonPress;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Up and Down open a list only together with Alt; without it they pass the gate.
            opens = key->key() == Qt::Key_F4 || key->key() == Qt::Key_Space ||
                    ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) &&
                     (key->modifiers() & Qt::AltModifier) != 0);
        }
        // The question comes last because asking may show a warning, which must not appear for
        // unrelated events. Returning true swallows the event, so the list never sees it.
        if (opens && !m_MayOpen()) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> m_MayOpen;
};

// The two fields are handed back through the reference parameters, which lets the constructor fill
// its members directly. revName must begin with a prefix of four characters, which is cut off for
// the group's name.
QGroupBox* RevisionGroup(QWidget* parent, const QString& title, QLineEdit*& rev, QLineEdit*& build,
                         const char* revName, const char* buildName) {
    auto* g = new QGroupBox(title, parent);
    // The group is named after its revision field: "GroupMainRev" holds "EditMainRev".
    g->setObjectName(QStringLiteral("Group") + QLatin1String(revName).mid(4));
    rev = ReadOnlyField(g, revName, 10);
    build = ReadOnlyField(g, buildName, 8);
    auto* f = new QFormLayout(g);
    f->addRow(QStringLiteral("Revision:"), rev);
    f->addRow(QStringLiteral("Build:"), build);
    return g;
}

} // namespace

TModulePane::TModulePane(MliftOperator& op, const TInstrumentTree& tree, QAction* identify, QWidget* parent)
    : QTabWidget(parent), m_Operator(op), m_Tree(tree) {
    setObjectName(QStringLiteral("PageControlModule"));

    // "Current Firmware"
    auto* current = new QWidget;
    current->setObjectName(QStringLiteral("TabSheetCurrent"));
    auto* identity = new QGroupBox(QStringLiteral("Identity"), current);
    identity->setObjectName(QStringLiteral("GroupIdentity"));
    EditModuleID = ReadOnlyField(identity, "EditModuleID", 22);
    auto* identifyButton = new QPushButton(QStringLiteral("&Identify"), identity);
    identifyButton->setObjectName(QStringLiteral("ButtonIdentify"));
    // The button goes through the shared action, so it runs the same command as the menus, and it
    // follows the action's enabled state below.
    connect(identifyButton, &QPushButton::clicked, identify, &QAction::trigger);
    connect(identify, &QAction::changed, identifyButton,
            [identify, identifyButton] { identifyButton->setEnabled(identify->isEnabled()); });
    identifyButton->setEnabled(false);
    auto* idLayout = new QHBoxLayout(identity);
    idLayout->addWidget(new QLabel(QStringLiteral("Module:"), identity));
    idLayout->addWidget(EditModuleID, 1);
    idLayout->addWidget(identifyButton);
    auto* mainGroup = RevisionGroup(current, QStringLiteral("Main System"), EditMainRev, EditMainBuild,
                                    "EditMainRev", "EditMainBuild");
    auto* residentGroup = RevisionGroup(current, QStringLiteral("Resident System"), EditResidentRev,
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
    update->setObjectName(QStringLiteral("TabSheetUpdate"));
    // A file can also be chosen from anywhere on disk; the browse entry of the lists' menu, and a
    // button beside each list, open the firmware-file dialog.
    PopupMenuFWFile = new QMenu(this);
    PopupMenuFWFile->setObjectName(QStringLiteral("PopupMenuFWFile"));
    MenuItemBrowseFW = PopupMenuFWFile->addAction(QStringLiteral("Browse for Firmware File..."));
    MenuItemBrowseFW->setObjectName(QStringLiteral("MenuItemBrowseFW"));
    connect(MenuItemBrowseFW, &QAction::triggered, this,
            [this] { BrowseForFirmwareFile(MenuItemBrowseFW->data().toBool()); });
    GroupUpdateMain = CreateUpdateGroup(update, QStringLiteral("Main System"), true);
    GroupUpdateResident = CreateUpdateGroup(update, QStringLiteral("Resident System"), false);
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
    // Four lines high, which leaves the rest of the page to the table.
    MemoBoardInfo->setMaximumHeight(fontMetrics().height() * 4);
    StringGridRevHistory = MakeGrid(TabSheetMoreInfo, "StringGridRevHistory",
                                    {QStringLiteral("Date"), QStringLiteral("Revision")});
    StringGridRevHistory->setColumnWidth(0, static_cast<int>(120 * GuiScale(this)));
    StringGridRevHistory->setColumnWidth(1, static_cast<int>(90 * GuiScale(this)));
    // A module may take long to send its list, or never send it: the page says that it waits, and the
    // operator can stop waiting.
    PanelHistoryWait = new TToolWait(TabSheetMoreInfo, QStringLiteral("History"),
                                     QStringLiteral("Not read: the wait for the module was cancelled."));
    auto* historyLayout = new QVBoxLayout(TabSheetMoreInfo);
    historyLayout->addWidget(PanelHistoryWait);
    historyLayout->addWidget(MemoBoardInfo);
    historyLayout->addWidget(StringGridRevHistory, 1);

    addTab(current, QStringLiteral("Current Firmware"));
    addTab(update, QStringLiteral("Update Information"));
    addTab(TabSheetMoreInfo, QStringLiteral("Revision History"));
    // Connected after the pages are added, because the first addTab already emits currentChanged.
    // The history is asked for only when its page is opened, as the module has to be questioned
    // for it.
    connect(this, &QTabWidget::currentChanged, this, [this] {
        if (currentWidget() == TabSheetMoreInfo && IsShown() && !m_bFilling) {
            LoadRevisionHistory();
        }
    });
}

// Builds the update controls of one system. Both groups are wired alike, and mainList, captured by
// the handlers, decides which set of members they work on.
QGroupBox* TModulePane::CreateUpdateGroup(QWidget* parent, const QString& title, bool mainList) {
    const QString prefix = mainList ? QStringLiteral("Main") : QStringLiteral("Resident");
    auto* g = new QGroupBox(title, parent);
    g->setObjectName(QStringLiteral("GroupUpdate") + prefix);
    // References to the members themselves, so the assignments below fill the right set.
    QCheckBox*& check = mainList ? CheckBoxUpdateMain : CheckBoxUpdateResident;
    QComboBox*& combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    QLineEdit*& rev = mainList ? EditMainFileRev : EditResidentFileRev;
    QLineEdit*& build = mainList ? EditMainFileBuild : EditResidentFileBuild;
    check = new QCheckBox(QStringLiteral("Update"), g);
    check->setObjectName(QStringLiteral("CheckBoxUpdate") + prefix);
    check->setEnabled(false);
    combo = new QComboBox(g);
    combo->setObjectName(QStringLiteral("ComboBox%1File").arg(prefix));
    combo->setContextMenuPolicy(Qt::CustomContextMenu);
    // The width comes from the minimum length of 20 characters and not from the entries; a long
    // path would otherwise widen the whole pane.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(20);
    // The list owns its gate, so the filter lives exactly as long as the list it watches.
    combo->installEventFilter(new TFileListGate(combo, [this] { return FileListsOpen(); }));
    QComboBox* list = combo;
    connect(combo, &QWidget::customContextMenuRequested, this, [this, list, mainList](const QPoint& at) {
        MenuItemBrowseFW->setEnabled(true);
        // Must be set before the menu opens, since the browse handler learns only from here which
        // list was meant.
        MenuItemBrowseFW->setData(mainList);
        PopupMenuFWFile->popup(list->mapToGlobal(at));
    });
    // The activated signal comes only from the operator's choice, not from setCurrentIndex, so
    // filling the list does not choose a file.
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
    // The bytes behind qPrintable live only to the end of this statement, so the name must be used
    // within the call.
    rev = ReadOnlyField(g, qPrintable(QStringLiteral("Edit%1FileRev").arg(prefix)), 10);
    build = ReadOnlyField(g, qPrintable(QStringLiteral("Edit%1FileBuild").arg(prefix)), 8);
    auto* browse = new QPushButton(QStringLiteral("..."), g);
    browse->setObjectName(QStringLiteral("ButtonBrowse") + prefix);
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
}

// Translates a list into the system the operator object keeps its choice under. The first list
// serves three cases: control module, CAN slave and main. A module that runs its resident system
// falls under Main here, so its main firmware can be loaded.
TUpdateSystem TModulePane::ListSystem(bool mainList) const {
    if (!mainList) {
        return TUpdateSystem::Resident;
    }
    if (m_ModInfo.Kind == fwtControlModule) {
        return TUpdateSystem::ControlModule;
    }
    return m_ModInfo.System == fwsCanSlave ? TUpdateSystem::CanSlave : TUpdateSystem::Main;
}

QString TModulePane::FullFilePath(const QString& file) const {
    // A name with a slash already is a path. Otherwise the firmware directory goes in front: "/fw"
    // and "/fw/" both turn "a.bin" into "/fw/a.bin".
    if (file.contains(QLatin1Char('/'))) {
        return file;
    }
    const QString dir = QString::fromStdString(m_Operator.GetCatalogue().GetFWDirectory());
    return dir.endsWith(QLatin1Char('/')) ? dir + file : dir + QLatin1Char('/') + file;
}

// Fills one list and its fields anew. The file to show comes from the update rows, else from the
// files kept when a box was unticked, else there is none and the list stays without a current
// entry.
void TModulePane::FillFileGroup(bool mainList) {
    QComboBox* combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    QCheckBox* check = mainList ? CheckBoxUpdateMain : CheckBoxUpdateResident;
    QLineEdit* rev = mainList ? EditMainFileRev : EditResidentFileRev;
    QLineEdit* build = mainList ? EditMainFileBuild : EditResidentFileBuild;
    const TUpdateSystem system = ListSystem(mainList);
    const QSignalBlocker blockCombo(combo);
    m_bFilling = true;
    combo->clear();
    QString chosen;
    // A control module row is matched by instrument and system alone; other rows must also name
    // the module. If several rows match, the last one counts.
    for (const TUpdateRow& row : m_Operator.GetUpdateRows()) {
        if (row.InstrumentName == m_ModInfo.Module.Instrument && row.System == system &&
            (system == TUpdateSystem::ControlModule || row.ModuleText == m_ModInfo.Module.ModuleID)) {
            chosen = QString::fromStdString(row.File);
        }
    }
    const bool selected = !chosen.isEmpty();
    // A kept file is shown in the list but leaves the box unticked, because no update row selects
    // it.
    if (!selected) {
        const auto kept = m_KeptFiles.find(KeptFileKey(system));
        if (kept != m_KeptFiles.end()) {
            chosen = kept->second;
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
        // The comparison is on the full path as text, so both sides must be written the same way.
        if (!chosen.isEmpty() && path == chosen) {
            at = combo->count();
        }
        // The entry shows the short form, but its data always holds the full path, which is what
        // the other methods read.
        combo->addItem(shown(path), path);
    }
    // A file picked by hand is not among the proposed ones and is added at the end. With proposals
    // a and b and a chosen file c, the list becomes a, b, c with c current at index 2.
    if (!chosen.isEmpty() && at < 0) {
        at = combo->count();
        combo->addItem(shown(chosen), chosen);
    }
    combo->setCurrentIndex(at);
    check->setChecked(selected && m_Operator.IsSelectedForUpdate(m_ModInfo.Module, system));
    // Ticking needs a file: without a file name there is nothing the box could select.
    check->setEnabled(at >= 0);
    rev->clear();
    build->clear();
    if (at >= 0) {
        TFWFileType type = fwtUnknown;
        TFWFileSystem fs = fwsUnknown;
        std::string target, moduleType, fileRev, fileBuild;
        // If the file cannot be read, revision and build stay empty, but the file remains in the
        // list and can still be ticked.
        if (!ZelFWFailed(ZelFWFilesInfo::FileInfo(combo->itemData(at).toString().toStdString(), type, fs,
                                                  target, moduleType, fileRev, fileBuild))) {
            rev->setText(QString::fromStdString(fileRev));
            build->setText(QString::fromStdString(fileBuild));
        }
    }
    // The list has a limited width, and the tooltip shows the entry in full.
    combo->setToolTip(combo->currentText());
    m_bFilling = false;
}

// Fills the pane for a module node; for any other node the pages keep what they show. The same
// module may be shown again after a refresh, in which case a running history request goes on.
void TModulePane::ShowModule(const QTreeWidgetItem* node) {
    if (!m_Tree.GetNodeModInfo(node, m_ModInfo)) {
        return;
    }
    if (IsLoadingRevisionHistory() && (m_HistoryModule.Instrument != m_ModInfo.Module.Instrument ||
                                       m_HistoryModule.ModuleID != m_ModInfo.Module.ModuleID)) {
        // The answer would be about the module shown before.
        PanelHistoryWait->Drop();
    }
    m_bFilling = true;
    QWidget* page = currentWidget();
    const TInstrumentSnapshot snap = m_Operator.Snapshot(m_ModInfo.Module.Instrument);
    const TModuleSnapshot* m = FindModuleSnapshot(snap, m_ModInfo.Module.ModuleID);
    EditModuleID->setText(node->text(0));
    // False for the control module and for a boot module without a snapshot entry. Their revision
    // then comes from the node's description, and the build stays empty.
    const bool module = m_ModInfo.Kind == fwtModule && m != nullptr;
    EditMainRev->setText(module ? QString::fromStdString(m->MainRev) : m_ModInfo.Revision);
    EditMainBuild->setText(module ? QString::fromStdString(m->MainBuild) : QString());
    // The resident fields stay empty for a CAN slave.
    const bool hasResident = module && !m->IsCanSlave;
    EditResidentRev->setText(hasResident ? QString::fromStdString(m->ResidentRev) : QString());
    EditResidentBuild->setText(hasResident ? QString::fromStdString(m->ResidentBuild) : QString());

    FillFileGroup(true);
    // The resident system is offered only for a module that runs its main system; the revision
    // history is kept by such modules only.
    const bool offerResident = module && m_ModInfo.System == fwsMain;
    GroupUpdateResident->setVisible(offerResident);
    setTabVisible(indexOf(TabSheetMoreInfo), offerResident);
    if (offerResident) {
        FillFileGroup(false);
    }
    // Hiding a tab can make Qt switch to another page, so the operator's page is put back, unless
    // it is the history and this module has none.
    if (indexOf(page) >= 0 && (page != TabSheetMoreInfo || offerResident)) {
        setCurrentWidget(page);
    }
    m_bFilling = false;
    // If the history page was already current, no page change was signalled, so the new module's
    // history has to be asked for here.
    if (currentWidget() == TabSheetMoreInfo) {
        LoadRevisionHistory();
    }
}

void TModulePane::LoadRevisionHistory() {
    if (IsLoadingRevisionHistory() && m_HistoryModule.Instrument == m_ModInfo.Module.Instrument &&
        m_HistoryModule.ModuleID == m_ModInfo.Module.ModuleID) {
        return; // asked already; a refresh of the pane must not start the wait anew
    }
    // An earlier request is given up and its rows cleared before anything else, so that the page
    // never shows one module's history under another.
    PanelHistoryWait->Drop();
    StringGridRevHistory->setRowCount(0);
    StringGridRevHistory->setColumnCount(2);
    StringGridRevHistory->setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Revision")});
    MemoBoardInfo->clear();
    // For the control module and CAN slaves no request is made and the page stays empty.
    if (m_ModInfo.Kind != fwtModule || m_ModInfo.System == fwsCanSlave) {
        return;
    }
    // The answer goes to this pane only while it lives, and only for the request asked last.
    const QPointer<TModulePane> guard(this);
    // The call returns at once and the answer comes through the callback. The guard turns null
    // when the pane is deleted, and a late answer is then ignored.
    MliftToolHandle call =
        m_Operator.RevisionHistoryAsync(m_ModInfo.Module, [guard](const MliftHistoryResult& r) {
            if (guard) {
                guard->RevisionHistoryArrived(r);
            }
        });
    // Remembers whom the request is about, as m_ModInfo changes with each node shown. ShowModule
    // and the check at the top compare against it.
    m_HistoryModule = m_ModInfo.Module;
    // The handle is moved into the wait panel, which has it from then on, so later the request can
    // be stopped only through the panel.
    PanelHistoryWait->Start(std::move(call), QStringLiteral("Reading the revision history of %1...")
                                                 .arg(QString::fromStdString(m_ModInfo.Module.ModuleID)));
}

bool TModulePane::IsLoadingRevisionHistory() const {
    return PanelHistoryWait->IsWaiting();
}

void TModulePane::CancelRevisionHistory() {
    PanelHistoryWait->Cancel();
}

void TModulePane::RevisionHistoryArrived(const MliftHistoryResult& result) {
    std::string problem = result.Problem;
    // The result's own problem text is the starting point; only for a failed result is it passed
    // on to get the error text.
    if (ZelFWFailed(result.Result)) {
        ZelFWReporter::ErrorText(result.Result, problem);
    }
    const QString why = problem.empty()
                            ? QString()
                            : QStringLiteral("No revision history: ") + QString::fromStdString(problem);
    // The wait ends in either case, with an empty text when nothing went wrong. Board information
    // and rows are filled in below even if there was a problem.
    PanelHistoryWait->Finish(why);
    MemoBoardInfo->setPlainText(QString::fromStdString(result.BoardInfo));
    // Rows may carry different numbers of extra values, so the longest decides. Rows with 0, 2 and
    // 1 extras give 2 + 2 = 4 columns.
    std::size_t extra = 0;
    for (const MliftRevisionEntry& r : result.Rows) {
        extra = std::max(extra, r.Extra.size());
    }
    StringGridRevHistory->setColumnCount(2 + static_cast<int>(extra));
    for (const MliftRevisionEntry& r : result.Rows) {
        QStringList cells = {QString::fromStdString(r.Date), QString::fromStdString(r.Revision)};
        for (const std::string& e : r.Extra) {
            cells << QString::fromStdString(e);
        }
        AddRow(StringGridRevHistory, cells);
    }
    FitColumns(StringGridRevHistory, {120, 90});
}

// The line breaks keep the parts apart: instrument "A" with module "BC" would otherwise share a
// key with "AB" and "C". The system number separates the main and the resident file of one module.
std::string TModulePane::KeptFileKey(TUpdateSystem system) const {
    return m_ModInfo.Module.Instrument + '\n' + m_ModInfo.Module.ModuleID + '\n' +
           std::to_string(static_cast<int>(system));
}

void TModulePane::FileChosen(bool mainList) {
    QComboBox* combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    const TUpdateSystem system = ListSystem(mainList);
    // Without a current entry there is no file to choose, so the system is taken out of the update
    // instead.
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
    // Filled again after success and failure alike: the list then shows what the operator object
    // holds, and a refused file does not stay displayed as chosen.
    FillFileGroup(mainList);
}

void TModulePane::CheckBoxClicked(bool mainList) {
    QCheckBox* check = mainList ? CheckBoxUpdateMain : CheckBoxUpdateResident;
    QComboBox* combo = mainList ? ComboBoxMainFile : ComboBoxResidentFile;
    // Ticking the box while no entry is current takes the first file of the list.
    if (check->isChecked() && combo->currentIndex() < 0 && combo->count() > 0) {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(0);
    }
    if (check->isChecked()) {
        FileChosen(mainList);
    } else {
        // The file stays chosen, also one picked by hand that the catalogue does not list: ticking the
        // box again selects it again.
        if (combo->currentIndex() >= 0) {
            // Must be stored before the next two calls: FillFileGroup empties the list, and once
            // no update row holds the file it finds it only in m_KeptFiles. Unticking b therefore
            // leaves b current in the list with the box clear.
            m_KeptFiles[KeptFileKey(ListSystem(mainList))] = combo->currentData().toString();
        }
        m_Operator.SelectSystem(m_ModInfo.Module, ListSystem(mainList), false);
        FillFileGroup(mainList);
    }
    emit SelectionChanged();
}

// Doubles as question and message: when the answer is no, the warning is shown here, so callers
// just stop. With no module shown there is nothing to block and the answer is yes.
bool TModulePane::FileListsOpen() {
    std::string warning;
    if (m_ModInfo.Kind == fwtUnknown || !m_Operator.FilesBlockedByBootModule(m_ModInfo.Module, warning)) {
        return true;
    }
    if (m_pReporter != nullptr) {
        m_pReporter->WarningMessage(warning);
    }
    return false;
}

void TModulePane::BrowseForFirmwareFile(bool mainList) {
    // FileListsOpen stands last because it may show a warning, which is out of place when there is
    // no module or an update is running. Those two cases return silently.
    if (m_ModInfo.Kind == fwtUnknown || m_Operator.IsUpdating() || !FileListsOpen()) {
        return;
    }
    // Declared before the dialog, which gets a pointer to it, so that it is destroyed after the
    // dialog.
    ZelFWFilesInfo catalogue(m_Operator.GetCatalogue().GetFWDirectory());
    // The dialog filters by the file's system, while the operator object keeps choices by update
    // system; hence this choice beside ListSystem. The control module takes main files.
    const TFWFileSystem fs = !mainList                         ? fwsResident
                             : m_ModInfo.System == fwsCanSlave ? fwsCanSlave
                                                               : fwsMain;
    TDlgOpenFWFile dialog(window(), m_ModInfo.ModuleType, m_ModInfo.Target, fs, m_ModInfo.Kind, &catalogue);
    if (dialog.exec() != QDialog::Accepted || dialog.SelectedPath().isEmpty()) {
        return;
    }
    std::string why;
    const ZelFWResult rc = m_Operator.ChooseFile(m_ModInfo.Module, ListSystem(mainList),
                                                 dialog.SelectedPath().toStdString(), why);
    if (ZelFWFailed(rc) && m_pReporter != nullptr) {
        m_pReporter->WarningMessage(why);
    }
    // A file from outside the firmware directory appears now as an entry with its full path.
    FillFileGroup(mainList);
}

void TModulePane::RefreshFileGroups() {
    FillFileGroup(true);
    // isHidden is true only if the group itself was hidden by ShowModule. isVisible would also be
    // false while another page is in front, and the resident list would then miss the refresh.
    if (!GroupUpdateResident->isHidden()) {
        FillFileGroup(false);
    }
}
