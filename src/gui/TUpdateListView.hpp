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
    // The phase, progress and message of a row; progress only moves forward on the screen. A row that
    // starts to work is scrolled into view. runCancelled: rows that never started show as canceled.
    void ShowRow(const TUpdateRow& row, bool runCancelled);
    // What the progress column says for a row: its phase, with the percent while it downloads and the
    // time left while its module is on its way between its systems.
    static QString PhaseText(const TUpdateRow& row, bool runCancelled);
    [[nodiscard]] int RowCount() const;
    // The text columns fit their widest entry; the progress column keeps its designed width.
    void SetColumnWidths();

    // The module's revision beside the file's, marked when the file is what the module runs already or
    // older than it.
    static QString RevisionText(const TUpdateRow& row);

    static constexpr int kColRevision = 3;
    static constexpr int kColProgress = 4;

private:
    QTableWidget* StringGridUpgradeModules = nullptr;
};
