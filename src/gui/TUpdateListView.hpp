#pragma once
// The list of what is selected for update, below the tree: a row per module and system with the
// instrument and, while an update runs, its progress.

#include "operator/MliftOperator.hpp"

#include <QWidget>
#include <vector>

class QTableWidget;

class TUpdateListView : public QWidget {
    Q_OBJECT
public:
    explicit TUpdateListView(QWidget* parent = nullptr);

    // The rows anew from the core's update list.
    void Build(const std::vector<TUpdateRow>& rows);
    // The progress and message of a row; progress only moves forward on the screen.
    void ShowRow(const TUpdateRow& row);
    [[nodiscard]] int RowCount() const;
    // The text columns fit their widest entry; the progress column keeps its designed width.
    void SetColumnWidths();

private:
    QTableWidget* StringGridUpgradeModules = nullptr;
};
