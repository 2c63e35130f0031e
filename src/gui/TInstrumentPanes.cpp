/*
 * Shows the details for the tree's root and for a single instrument, as grids filled from the
 * core's snapshots. Each Show method rebuilds its pane from nothing, and the panes do not follow
 * changes by themselves, so it has to be called again after one. The instrument pane has two
 * sources: address and connection state come from the core, the module rows from the child nodes
 * in the tree. The tree must therefore be up to date before ShowInstrument runs. Both panes keep
 * references only, so the operator and the tree must outlive them.
 */
#include "gui/TInstrumentPanes.hpp"

#include "gui/TWidgetKit.hpp"

#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QVBoxLayout>

TAllInstrumentsPane::TAllInstrumentsPane(MliftOperator& op, QWidget* parent)
    : QWidget(parent), m_Operator(op) {
    setObjectName(QStringLiteral("PaneAllInstruments"));
    auto* header = new QLabel(QStringLiteral("All Instruments:"), this);
    header->setObjectName(QStringLiteral("LabelAllInstruments"));
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    LabelNoInstruments = new QLabel(QStringLiteral("No instruments configured."), this);
    LabelNoInstruments->setObjectName(QStringLiteral("LabelNoInstruments"));
    StringGridAllInstruments =
        MakeGrid(this, "StringGridAllInstruments", {QStringLiteral("Instrument"), QStringLiteral("Address")});
    const int w = static_cast<int>(200 * GuiScale(this));
    StringGridAllInstruments->setColumnWidth(0, w);
    StringGridAllInstruments->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(header);
    layout->addWidget(LabelNoInstruments);
    layout->addWidget(StringGridAllInstruments, 1);
    // Takes the spare height only while the grid is hidden and so keeps the labels at the top.
    // While the grid is visible, its stretch of 1 wins over this 0.
    layout->addStretch(0);
}

void TAllInstrumentsPane::ShowAllInstruments() {
    // Dropping the old rows first keeps a repeated call from listing instruments twice; the column
    // headers stay.
    StringGridAllInstruments->setRowCount(0);
    const std::vector<std::string> names = m_Operator.GetInstrumentNames();
    for (const std::string& name : names) {
        AddRow(StringGridAllInstruments,
               {QString::fromStdString(name), QString::fromStdString(m_Operator.Snapshot(name).Address)});
    }
    // The address column fills what is left: a designed width of its own would push it past a narrow
    // pane and bring a scroll bar for nothing but blank space.
    FitColumns(StringGridAllInstruments, {200, 0});
    // Exactly one of the two is visible: the notice for an empty list, the grid otherwise.
    LabelNoInstruments->setVisible(names.empty());
    StringGridAllInstruments->setVisible(!names.empty());
}

TInstrumentPane::TInstrumentPane(MliftOperator& op, const TInstrumentTree& tree, QWidget* parent)
    : QWidget(parent), m_Operator(op), m_Tree(tree) {
    setObjectName(QStringLiteral("PaneInstrument"));
    EditInstrumentName = ReadOnlyField(this, "EditInstrumentName", 18);
    EditInstrumentAddress = ReadOnlyField(this, "EditInstrumentAddress", 18);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Instrument:"), EditInstrumentName);
    form->addRow(QStringLiteral("Address:"), EditInstrumentAddress);
    LabelNotConnected = new QLabel(QStringLiteral("Instrument not connected."), this);
    QFont bold = LabelNotConnected->font();
    bold.setBold(true);
    LabelNotConnected->setFont(bold);
    LabelNotConnected->setObjectName(QStringLiteral("LabelNotConnected"));
    StringGridInstrumentModules =
        MakeGrid(this, "StringGridInstrumentModules",
                 {QStringLiteral("Module"), QStringLiteral("Revision"), QStringLiteral("Build")});
    const double s = GuiScale(this);
    // The widths are design values times the screen's scale, cut to whole pixels: at 1.5 they are
    // 187, 90 and 90.
    StringGridInstrumentModules->setColumnWidth(0, static_cast<int>(125 * s));
    StringGridInstrumentModules->setColumnWidth(1, static_cast<int>(60 * s));
    StringGridInstrumentModules->setColumnWidth(2, static_cast<int>(60 * s));
    // The last column fills the remaining width, which overrides the width just given to it.
    StringGridInstrumentModules->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(form);
    layout->addWidget(LabelNotConnected);
    layout->addWidget(StringGridInstrumentModules, 1);
    layout->addStretch(0);
}

// The node must not be null, and its text is the key for the core's snapshot, so the tree has to
// label an instrument node with the plain instrument name.
void TInstrumentPane::ShowInstrument(const QTreeWidgetItem* node) {
    StringGridInstrumentModules->setRowCount(0);
    const TInstrumentSnapshot snap = m_Operator.Snapshot(node->text(0).toStdString());
    EditInstrumentName->setText(node->text(0));
    EditInstrumentAddress->setText(QString::fromStdString(snap.Address));
    LabelNotConnected->setVisible(!snap.Connected);
    StringGridInstrumentModules->setVisible(snap.Connected);
    // Name and address are already set here, so an instrument that is not connected still shows
    // them, with the notice in place of the grid.
    if (!snap.Connected) {
        return;
    }
    for (int i = 0; i < node->childCount(); ++i) {
        sNodeModInfo info;
        // The first child without module information ends the list, so nodes with information must
        // come before any without: of the children A, B and C, with none for B, only A gets a row.
        if (!m_Tree.GetNodeModInfo(node->child(i), info)) {
            break;
        }
        AddRow(StringGridInstrumentModules, {node->child(i)->text(0), info.Revision, info.Build});
    }
    // One width per column, in the order of the headers, with the same design values as in the
    // constructor; a change to the columns has to be made in both places and in the row above.
    FitColumns(StringGridInstrumentModules, {125, 60, 60});
}
