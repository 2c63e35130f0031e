#pragma once
// The small makings the main window's parts share: read-only fields, data grids and the scale that
// grows designed sizes with the font in use.

#include <QStringList>
#include <initializer_list>

class QLineEdit;
class QTableWidget;
class QWidget;

// Sizes were laid out for an 8-point font 13 pixels high; they grow with the font of that widget.
double GuiScale(const QWidget* widget);
QLineEdit* ReadOnlyField(QWidget* parent, const char* name, int chars);
// A grid that only shows data: whole rows, one at a time, never edited.
QTableWidget* MakeGrid(QWidget* parent, const char* name, const QStringList& headers);
// Columns get their designed width, grown with the font, or more when a text needs it.
void FitColumns(QTableWidget* grid, std::initializer_list<int> designed);
void AddRow(QTableWidget* grid, const QStringList& cells);
// The default row height of a grid: that percentage of its font's height, so that rows grow with the font.
void SetGridRowHeight(QTableWidget* grid, int percent);
