#pragma once
// The instrument tree: the root "All Instruments", a node per instrument and, while it is connected,
// a node per module it can update. The tree follows the core: it never holds state the core does not.

#include "operator/MliftOperator.hpp"

#include <QString>
#include <QTreeWidget>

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
    TFWFileType Kind = fwtUnknown;     // a module's own firmware or the control module's; unknown: not filled
    TFWFileSystem System = fwsUnknown; // the system it runs (main also for the control module), or CAN slave
    QString ModuleType;
    QString Target;
    QString Revision;
    QString Build;
    MliftModuleRef Module;
};

// The module of that identifier in an instrument's snapshot, or null.
const TModuleSnapshot* FindModuleSnapshot(const TInstrumentSnapshot& snap, const std::string& id);

class TInstrumentTree : public QTreeWidget {
    Q_OBJECT
public:
    // Roles of the tree's node data.
    static constexpr int kRoleKind = Qt::UserRole + 1;
    static constexpr int kRoleInstrument = Qt::UserRole + 2;
    static constexpr int kRoleModule = Qt::UserRole + 3;
    static constexpr int kRoleImage = Qt::UserRole + 4;

    TInstrumentTree(MliftOperator& op, QWidget* parent = nullptr);

    // The level of a node: 0 root, 1 instrument, 2 module; -1 for none.
    static int NodeLevel(const QTreeWidgetItem* node);
    static int NodeImageIndex(const QTreeWidgetItem* node);
    static int NodeKind(const QTreeWidgetItem* node);
    static void SetNodeImage(QTreeWidgetItem* node, int image);

    // Creates the root once, drops the nodes of instruments that are gone, adds those that are new and
    // refreshes every instrument node.
    void Sync();
    QTreeWidgetItem* FindInstrumentNode(const QString& name) const;
    // The instrument node of that name, or the first module node with that text below it.
    QTreeWidgetItem* FindModuleNode(const QString& moduleText, const QString& instrument) const;
    // Recomputes an instrument node's children and images from the core.
    void RefreshNode(QTreeWidgetItem* node);
    // Images of the nodes after the update list changed: selected or not.
    void RefreshImages();
    // After an update: the root is selected and every instrument node is to be built again.
    void MarkAllForRefresh();
    // Describes a module node; false for other nodes.
    bool GetNodeModInfo(const QTreeWidgetItem* node, sNodeModInfo& info) const;

protected:
    // A click on empty space leaves no node selected, so that no command acts on a node the operator
    // no longer points at.
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool IsRowOf(const TUpdateRow& row, const QTreeWidgetItem* node) const;

    MliftOperator& m_Operator;
};
