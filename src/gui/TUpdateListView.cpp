#include "gui/TUpdateListView.hpp"

#include "gui/TProgressDelegate.hpp"
#include "gui/TWidgetKit.hpp"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

TUpdateListView::TUpdateListView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PanelUpdate"));
    StringGridUpgradeModules = MakeGrid(this, "StringGridUpgradeModules",
                                        {QStringLiteral("Module"), QStringLiteral("System"),
                                         QStringLiteral("Instrument"), QStringLiteral("Progress")});
    StringGridUpgradeModules->setToolTip(QStringLiteral("Modules selected for update"));
    StringGridUpgradeModules->setItemDelegateForColumn(3, new TProgressDelegate(StringGridUpgradeModules));
    StringGridUpgradeModules->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StringGridUpgradeModules);
    hide();
}

void TUpdateListView::Build(const std::vector<TUpdateRow>& rows) {
    QTableWidget* g = StringGridUpgradeModules;
    g->setRowCount(0);
    for (const TUpdateRow& row : rows) {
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
}

int TUpdateListView::RowCount() const {
    return StringGridUpgradeModules->rowCount();
}

void TUpdateListView::ShowRow(const TUpdateRow& row) {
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

void TUpdateListView::SetColumnWidths() {
    QTableWidget* g = StringGridUpgradeModules;
    const QFontMetrics fm(g->font());
    for (int c = 0; c < 3; ++c) {
        int widest = fm.horizontalAdvance(g->horizontalHeaderItem(c)->text());
        for (int r = 0; r < g->rowCount(); ++r) {
            if (const QTableWidgetItem* item = g->item(r, c)) {
                widest = std::max(widest, fm.horizontalAdvance(item->text()));
            }
        }
        g->setColumnWidth(c, widest + static_cast<int>(15 * GuiScale(this)) + 8);
    }
    g->setColumnWidth(3, static_cast<int>(120 * GuiScale(this)));
}
