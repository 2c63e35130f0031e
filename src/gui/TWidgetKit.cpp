/*
 * Makes widgets with the settings the window's parts share and derives their sizes from the font.
 * The metrics are read at the moment of the call, so a later font change needs the sizing calls
 * again. Rows come before column widths, because FitColumns measures the texts already in the
 * grid.
 */
#include "gui/TWidgetKit.hpp"

#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <algorithm>

// A font 26 pixels high gives 2.0; one of 10 pixels gives 1.0, as sizes never shrink below the
// design.
double GuiScale(const QWidget* widget) {
    return std::max(1.0, widget->fontMetrics().height() / 13.0);
}

QLineEdit* ReadOnlyField(QWidget* parent, const char* name, int chars) {
    auto* e = new QLineEdit(parent);
    e->setReadOnly(true);
    e->setObjectName(QLatin1String(name));
    e->setMinimumWidth(e->fontMetrics().averageCharWidth() * chars);
    // Tab passes the field by, while a click still lets its text be selected and copied.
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

// Each entry needs a column with a header item; columns beyond the list keep their width. Designed
// 100 at scale 1.5 with a widest text of 140 gives max(150, 156) = 156.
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
    // Surplus texts are dropped, and missing ones leave cells without an item.
    for (int c = 0; c < cells.size() && c < grid->columnCount(); ++c) {
        grid->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

void SetGridRowHeight(QTableWidget* grid, int percent) {
    // Integer arithmetic: 18 pixels at 130 percent give 23.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() * percent / 100);
    grid->verticalHeader()->setMinimumSectionSize(1);
}
