/*
 * Builds the tree of instruments and their modules from the operator object's snapshots, and turns
 * a node back into a description of its module. Sync matches the instrument nodes to the
 * operator's names and calls RefreshNode for each; that rebuilds the children from one snapshot
 * and then has RefreshImages mark what the update rows select. Kind, instrument, module identifier
 * and image travel with the nodes as item data, which the lookups and GetNodeModInfo read back.
 * Sync must run first, because without the root it creates the finders return null and there is
 * nothing to refresh.
 */
#include "gui/TInstrumentTree.hpp"

#include "gui/THourGlass.hpp"
#include "gui/TNodeImages.hpp"
#include "gui/TWidgetKit.hpp"
#include "support/ZelFWModule.hpp"

#include <QMouseEvent>
#include <algorithm>

namespace {

// Builds the tooltip of a module node, for instance "Main: 2.10 7" with "Resident: 1.04 3" on a
// second line. Both main values go in with one arg call, so text like "%2" inside the revision is
// not taken for a placeholder.
QString ModuleHint(const TModuleSnapshot& m) {
    QString hint = QStringLiteral("Main: %1 %2")
                       .arg(QString::fromStdString(m.MainRev), QString::fromStdString(m.MainBuild));
    // The resident line hangs on the revision: a build without a revision is not shown.
    if (!m.ResidentRev.empty()) {
        hint += QStringLiteral("\nResident: ") + QString::fromStdString(m.ResidentRev);
        if (!m.ResidentBuild.empty()) {
            hint += QLatin1Char(' ') + QString::fromStdString(m.ResidentBuild);
        }
    }
    return hint;
}

} // namespace

// The pointer leads into snap.Modules, so it is valid only while that snapshot lives and its list
// is unchanged. With duplicate identifiers the first one wins.
const TModuleSnapshot* FindModuleSnapshot(const TInstrumentSnapshot& snap, const std::string& id) {
    for (const TModuleSnapshot& m : snap.Modules) {
        if (m.ID == id) {
            return &m;
        }
    }
    return nullptr;
}

TInstrumentTree::TInstrumentTree(MliftOperator& op, QWidget* parent) : QTreeWidget(parent), m_Operator(op) {
    setObjectName(QStringLiteral("TreeViewMain"));
    setHeaderHidden(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setIconSize(QSize(18, 18) * GuiScale(this));
}

void TInstrumentTree::mousePressEvent(QMouseEvent* event) {
    // Selection and current item are separate states in Qt, so both are cleared, and the base
    // class does not see this click.
    if (itemAt(event->position().toPoint()) == nullptr) {
        clearSelection();
        setCurrentItem(nullptr);
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

int TInstrumentTree::NodeLevel(const QTreeWidgetItem* node) {
    if (node == nullptr) {
        return -1;
    }
    int level = 0;
    for (const QTreeWidgetItem* p = node->parent(); p != nullptr; p = p->parent()) {
        ++level;
    }
    return level;
}

int TInstrumentTree::NodeImageIndex(const QTreeWidgetItem* node) {
    return node == nullptr ? -1 : node->data(0, kRoleImage).toInt();
}

int TInstrumentTree::NodeKind(const QTreeWidgetItem* node) {
    // A null node counts as the root here, while NodeLevel tells the two apart with -1 and 0. An
    // item without this role also reads as nkRoot, because an invalid QVariant converts to 0.
    return node == nullptr ? nkRoot : node->data(0, kRoleKind).toInt();
}

// Icon and number are set together: the icon cannot be turned back into its number, and
// RefreshImages decides by the number.
void TInstrumentTree::SetNodeImage(QTreeWidgetItem* node, int image) {
    node->setIcon(0, NodeImage(image));
    node->setData(0, kRoleImage, image);
}

QTreeWidgetItem* TInstrumentTree::FindInstrumentNode(const QString& name) const {
    QTreeWidgetItem* root = topLevelItem(0);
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

QTreeWidgetItem* TInstrumentTree::FindModuleNode(const QString& moduleText, const QString& instrument) const {
    QTreeWidgetItem* node = FindInstrumentNode(instrument);
    // An empty module text asks for the instrument node itself; an unknown instrument gives null
    // by the same return.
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

// An instrument node matches any row of its instrument. Below it, the control module is matched by
// the row's system alone, and other nodes by their text, with control module rows ruled out first.
bool TInstrumentTree::IsRowOf(const TUpdateRow& row, const QTreeWidgetItem* node) const {
    const int kind = NodeKind(node);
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

void TInstrumentTree::RefreshImages() {
    QTreeWidgetItem* root = topLevelItem(0);
    if (root == nullptr) {
        return;
    }
    const std::vector<TUpdateRow>& rows = m_Operator.GetUpdateRows();
    const auto selected = [&](const QTreeWidgetItem* node) {
        return std::any_of(rows.begin(), rows.end(), [&](const TUpdateRow& r) { return IsRowOf(r, node); });
    };
    for (int i = 0; i < root->childCount(); ++i) {
        QTreeWidgetItem* instrument = root->child(i);
        // An offline instrument keeps its image even when rows name it. With one row for module A
        // of a connected instrument, both the instrument and A turn to their selected images, and
        // its other modules go back to the plain ones.
        if (NodeImageIndex(instrument) != niInstrumentOffline) {
            SetNodeImage(instrument, selected(instrument) ? niInstrumentSelected : niInstrumentConnected);
        }
        for (int c = 0; c < instrument->childCount(); ++c) {
            QTreeWidgetItem* module = instrument->child(c);
            const bool boot = NodeKind(module) == nkBootModule;
            SetNodeImage(module, selected(module) ? niModuleSelected : boot ? niBootModule : niModule);
        }
    }
}

void TInstrumentTree::RefreshNode(QTreeWidgetItem* node) {
    if (NodeLevel(node) != 1) {
        return;
    }
    THourGlass hourglass;
    const QString name = node->text(0);
    const TInstrumentSnapshot snap = m_Operator.Snapshot(name.toStdString());
    const bool keepSelection = currentItem() != nullptr && currentItem()->parent() == node;
    const QString selectedText = keepSelection ? currentItem()->text(0) : QString();
    // The children are about to be deleted, so the current item moves to their parent first; the
    // text remembered above finds the new node at the end.
    if (keepSelection) {
        setCurrentItem(node);
    }
    // The modules keep the places they had: after an update the instrument lists its modules in the
    // order they came back from their switches, which says nothing to the operator. New ones follow.
    QStringList before;
    for (int i = 0; i < node->childCount(); ++i) {
        before << node->child(i)->text(0);
    }
    std::vector<const TModuleSnapshot*> modules;
    for (const TModuleSnapshot& m : snap.Modules) {
        modules.push_back(&m);
    }
    // Sort key of a module: its old position, or the old child count for a new one. With old nodes
    // B, A and a snapshot of A, C, B the keys are 1, 2, 0, which gives B, A, C; the stable sort
    // leaves several new modules in snapshot order.
    const auto place = [&](const TModuleSnapshot* m) {
        const qsizetype at = before.indexOf(QString::fromStdString(m->ID));
        return at < 0 ? before.size() : at;
    };
    std::stable_sort(modules.begin(), modules.end(),
                     [&](const TModuleSnapshot* a, const TModuleSnapshot* b) { return place(a) < place(b); });
    qDeleteAll(node->takeChildren());
    node->setToolTip(0, QString::fromStdString(snap.Address));
    SetNodeImage(node, snap.Connected ? niInstrumentConnected : niInstrumentOffline);
    // An offline instrument ends up without children, so a module node exists only below an
    // instrument that was connected at its last refresh.
    if (snap.Connected) {
        const auto addChild = [&](const QString& text, int kind, const std::string& moduleId,
                                  const QString& hint) {
            auto* child = new QTreeWidgetItem(node, {text});
            child->setData(0, kRoleKind, kind);
            child->setData(0, kRoleInstrument, name);
            child->setData(0, kRoleModule, QString::fromStdString(moduleId));
            child->setToolTip(0, hint);
            SetNodeImage(child, kind == nkBootModule ? niBootModule : niModule);
            return child;
        };
        std::string capId;
        for (const TModuleSnapshot* m : modules) {
            // Noted before the filter below, so the identifier is found even if this module gets
            // no node of its own. The control module's node carries it as its module identifier.
            if (m->IsCAP) {
                capId = m->ID;
            }
            // Such a module is an internal part of another and is never updated on its own.
            if (m->Mode != mmPartOfAnother && !m->IsBootModule) {
                addChild(QString::fromStdString(m->ID), nkModule, m->ID, ModuleHint(*m));
            }
        }
        // Boot and control module are added after the sorted modules, so they stand last whatever
        // place they had.
        if (snap.HasBootModule) {
            const QString text = QString::fromStdString(snap.BootModuleType + ":" + snap.BootModuleSerial);
            addChild(text, nkBootModule, text.toStdString(), QString());
        }
        if (m_Operator.GetSupportControlModule() && snap.ControlModule.Present) {
            addChild(QString::fromStdString(snap.ControlModule.ID), nkControlModule, capId,
                     QStringLiteral("Main: ") + QString::fromStdString(snap.ControlModule.Revision));
        }
    }
    // The new children carry plain images so far; this puts the selected ones back from the update
    // rows.
    RefreshImages();
    // If the node's text is gone, for example after a disconnect, the instrument stays the current
    // item.
    if (keepSelection) {
        for (int i = 0; i < node->childCount(); ++i) {
            if (node->child(i)->text(0) == selectedText) {
                setCurrentItem(node->child(i));
                break;
            }
        }
    }
    node->setExpanded(true);
}

void TInstrumentTree::Sync() {
    if (topLevelItemCount() == 0) {
        auto* root = new QTreeWidgetItem(this, {QStringLiteral("All Instruments")});
        root->setData(0, kRoleKind, nkRoot);
        SetNodeImage(root, niRoot);
        setCurrentItem(root);
    }
    QTreeWidgetItem* root = topLevelItem(0);
    const std::vector<std::string> names = m_Operator.GetInstrumentNames();
    // Nodes of instruments that are gone (removed, or renamed) leave; the others keep their place.
    for (int i = root->childCount() - 1; i >= 0; --i) {
        // Counting down keeps the indexes of the nodes still to be checked valid when this one is
        // taken out.
        if (std::find(names.begin(), names.end(), root->child(i)->text(0).toStdString()) == names.end()) {
            if (currentItem() != nullptr &&
                (currentItem() == root->child(i) || currentItem()->parent() == root->child(i))) {
                // Without this Qt would choose another current item by itself when the node goes.
                setCurrentItem(root);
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
            SetNodeImage(node, niNeedsRefresh);
        }
        RefreshNode(node);
    }
}

void TInstrumentTree::MarkAllForRefresh() {
    QTreeWidgetItem* root = topLevelItem(0);
    if (root != nullptr) {
        setCurrentItem(root);
        for (int i = 0; i < root->childCount(); ++i) {
            // Only the image changes here; the children stay until RefreshNode rebuilds them.
            SetNodeImage(root->child(i), niNeedsRefresh);
        }
    }
}

bool TInstrumentTree::GetNodeModInfo(const QTreeWidgetItem* node, sNodeModInfo& info) const {
    info = sNodeModInfo{};
    // Root, instrument and null nodes end here with info at its defaults, so Kind is fwtUnknown.
    if (NodeLevel(node) != 2) {
        return false;
    }
    const int kind = NodeKind(node);
    info.Module = {node->data(0, kRoleInstrument).toString().toStdString(),
                   node->data(0, kRoleModule).toString().toStdString()};
    // A shorter text is taken whole. For a boot module the text begins with its type, so the
    // serial after the colon enters only if the type has fewer than six characters.
    info.ModuleType = node->text(0).left(6);
    const TInstrumentSnapshot snap = m_Operator.Snapshot(info.Module.Instrument);
    if (kind == nkControlModule) {
        info.Kind = fwtControlModule;
        info.System = fwsMain;
        info.Revision = QString::fromStdString(snap.ControlModule.Revision);
        return true;
    }
    info.Kind = fwtModule;
    const TModuleSnapshot* m = FindModuleSnapshot(snap, info.Module.ModuleID);
    if (m == nullptr) {
        // A boot module has no firmware system of its own to show; it is loaded as a CAN slave, and
        // without firmware it knows no target.
        if (kind == nkBootModule) {
            info.System = fwsCanSlave;
            return true;
        }
        return false;
    }
    info.Target = QString::fromStdString(m->Target);
    // The CAN slave flag goes before the resident one. Only a module running its resident system
    // reports the resident revision and build below; a CAN slave reports the main ones.
    info.System = m->IsCanSlave ? fwsCanSlave : m->InResidentSystem ? fwsResident : fwsMain;
    info.Revision = QString::fromStdString(info.System == fwsResident ? m->ResidentRev : m->MainRev);
    info.Build = QString::fromStdString(info.System == fwsResident ? m->ResidentBuild : m->MainBuild);
    return true;
}
