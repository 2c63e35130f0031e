/*
 * Lists update rows in a grid and keeps the progress column in step with a running update. Build
 * fills the grid and stores what later calls need in the items: the row's Id under Qt::UserRole in
 * column 0, and its progress under the same role in the progress column. ShowRow finds its row by
 * that Id, not by position, so Build has to come first. RevisionText and PhaseText make their
 * texts without touching the grid.
 */
#include "gui/TUpdateListView.hpp"

#include "gui/TProgressDelegate.hpp"
#include "gui/TWidgetKit.hpp"

#include <QColor>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

TUpdateListView::TUpdateListView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PanelUpdate"));
    StringGridUpgradeModules =
        MakeGrid(this, "StringGridUpgradeModules",
                 {QStringLiteral("Module"), QStringLiteral("System"), QStringLiteral("Instrument"),
                  QStringLiteral("Revision"), QStringLiteral("Progress")});
    StringGridUpgradeModules->setToolTip(QStringLiteral("Modules selected for update"));
    // The grid does not take ownership of a column delegate, so the delegate gets the grid as its
    // parent and is deleted with it.
    StringGridUpgradeModules->setItemDelegateForColumn(kColProgress,
                                                       new TProgressDelegate(StringGridUpgradeModules));
    StringGridUpgradeModules->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StringGridUpgradeModules);
    // The list starts hidden and nothing in this class shows it; that is left to its user.
    hide();
}

// With A.06.02 in the module and A.06.03 in the file the text is "A.06.02 → A.06.03"; a module
// without a revision gives "none → A.06.03". When both are the same, only the file's revision is
// named.
QString TUpdateListView::RevisionText(const TUpdateRow& row) {
    const QString now = row.OldRev.empty() ? QStringLiteral("none") : QString::fromStdString(row.OldRev);
    const QString file = QString::fromStdString(row.FileRev);
    switch (row.Relation) {
    case TRevisionRelation::Same:
        return file + QStringLiteral(" (runs it)");
    case TRevisionRelation::Older:
        return now + QStringLiteral(" \u2192 ") + file + QStringLiteral(" (older)");
    default:
        return now + QStringLiteral(" \u2192 ") + file;
    }
}

void TUpdateListView::Build(const std::vector<TUpdateRow>& rows) {
    QTableWidget* g = StringGridUpgradeModules;
    // This deletes the old items together with their stored progress, so a rebuilt row starts from
    // the value it is given here.
    g->setRowCount(0);
    for (const TUpdateRow& row : rows) {
        AddRow(g,
               {QString::fromStdString(row.ModuleText), QString::fromStdString(MliftSystemText(row.System)),
                QString::fromStdString(row.InstrumentName), RevisionText(row), QString()});
        // AddRow appends, so the new row is the last one. It creates an item for each of the five
        // texts, the empty progress text included, which is why the item() results below are used
        // without a null check.
        const int r = g->rowCount() - 1;
        g->item(r, 0)->setData(Qt::UserRole, row.Id);
        g->item(r, kColProgress)->setData(Qt::UserRole, row.Progress);
        for (int c = 0; c < g->columnCount(); ++c) {
            g->item(r, c)->setToolTip(QString::fromStdString(row.File));
        }
        // A file that would not bring the module anything new stands out before the run asks about it.
        QTableWidgetItem* revision = g->item(r, kColRevision);
        if (row.Relation == TRevisionRelation::Same || row.Relation == TRevisionRelation::Older) {
            revision->setForeground(QColor(176, 96, 0));
            // Replaces the file path that the loop above gave this cell, so it has to come after
            // that loop.
            revision->setToolTip(row.Relation == TRevisionRelation::Same
                                     ? QStringLiteral("The module already runs this revision")
                                     : QStringLiteral("The module's firmware is newer than the file"));
        }
    }
}

int TUpdateListView::RowCount() const {
    return StringGridUpgradeModules->rowCount();
}

QString TUpdateListView::PhaseText(const TUpdateRow& row, bool runCancelled) {
    const TRowPhase phase = MliftRowPhase(row, runCancelled);
    const QString name = QString::fromLatin1(MliftRowPhaseText(phase));
    switch (phase) {
    case TRowPhase::Sending:
    case TRowPhase::Flashing:
    case TRowPhase::Transferring:
    case TRowPhase::Verifying:
        // The cast drops the fraction: 99.7 shows as 99%, and 100% appears only once the value
        // gets there.
        return QStringLiteral("%1 %2%").arg(name).arg(static_cast<int>(row.Progress));
    case TRowPhase::WaitingForReturn: {
        // 125 seconds show as "2:05 left", the seconds padded to two digits; an overdue, negative
        // value shows as "0:00 left".
        const int left = std::max(row.ReturnSecondsLeft, 0);
        return QStringLiteral("%1, %2:%3 left")
            .arg(name)
            .arg(left / 60)
            .arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    default:
        return name;
    }
}

// An Id that is not in the grid changes nothing.
void TUpdateListView::ShowRow(const TUpdateRow& row, bool runCancelled) {
    QTableWidget* g = StringGridUpgradeModules;
    for (int r = 0; r < g->rowCount(); ++r) {
        if (g->item(r, 0)->data(Qt::UserRole).toInt() != row.Id) {
            continue;
        }
        QTableWidgetItem* cell = g->item(r, kColProgress);
        // Progress only moves forward on the screen, even when a controller starts over.
        const double shown = cell->data(Qt::UserRole).toDouble();
        cell->setData(Qt::UserRole, std::max(shown, row.Progress));
        const TRowPhase phase = MliftRowPhase(row, runCancelled);
        // Read before the next line overwrites it. Build leaves this role unset, so the value is
        // invalid at the first call for a row, and a row first seen at work counts as changed.
        const QVariant before = cell->data(TProgressDelegate::kPhaseRole);
        cell->setData(TProgressDelegate::kPhaseRole, static_cast<int>(phase));
        cell->setText(PhaseText(row, runCancelled));
        QString tip = QString::fromStdString(row.File);
        if (!row.Message.empty()) {
            tip += QLatin1Char('\n') + QString::fromStdString(row.Message);
        }
        cell->setToolTip(tip);
        // A row that starts to work comes into view; one that goes on working stays where the operator
        // scrolled it.
        const bool working = phase != TRowPhase::Queued && !MliftRowPhaseEnded(phase);
        // A change from one working phase to another, such as Sending to Flashing, also scrolls
        // the row into view; repeated reports of the same phase do not.
        if (working && (!before.isValid() || before.toInt() != static_cast<int>(phase))) {
            g->scrollToItem(cell, QAbstractItemView::EnsureVisible);
        }
        break;
    }
}

// Measures the texts present now, so it belongs after Build; an empty grid is fitted to its
// headers. At scale 2.0 a widest text of 80 pixels gives a column of 80 + 30 = 110.
void TUpdateListView::SetColumnWidths() {
    QTableWidget* g = StringGridUpgradeModules;
    const QFontMetrics fm(g->font());
    for (int c = 0; c < kColProgress; ++c) {
        int widest = fm.horizontalAdvance(g->horizontalHeaderItem(c)->text());
        for (int r = 0; r < g->rowCount(); ++r) {
            if (const QTableWidgetItem* item = g->item(r, c)) {
                widest = std::max(widest, fm.horizontalAdvance(item->text()));
            }
        }
        g->setColumnWidth(c, widest + static_cast<int>(15 * GuiScale(this)));
    }
    g->setColumnWidth(kColProgress, static_cast<int>(120 * GuiScale(this)));
}
