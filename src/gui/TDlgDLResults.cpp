/*
 * Shows the outcome of an update as a report file path, a table with one line per result row and a
 * wrapped list of the messages. The constructor builds everything from the rows and copies their
 * texts into the widgets, so the vector is not needed afterwards. Only the report path is kept,
 * for View() to open the file on request.
 */
#include "gui/TDlgDLResults.hpp"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

TDlgDLResults::TDlgDLResults(QWidget* parent, const QString& reportFile,
                             const std::vector<TDLResultRow>& rows)
    : QDialog(parent), m_ReportFile(reportFile) {
    setWindowTitle(QStringLiteral("Modulift"));
    // The existing flags are kept and one is added. Changing flags hides a visible window, so this
    // belongs before the first show.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setObjectName(QStringLiteral("DlgDLResults"));

    auto* group = new QGroupBox(QStringLiteral("Update Summary"), this);
    auto* text =
        new QLabel(QStringLiteral("The update process has been logged to the following file:"), group);
    m_pReport = new QLineEdit(reportFile, group);
    m_pReport->setReadOnly(true);
    m_pReport->setToolTip(reportFile);
    auto* view = new QPushButton(QStringLiteral("&View"), group);
    view->setAutoDefault(false);
    connect(view, &QPushButton::clicked, this, &TDlgDLResults::View);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_pReport, 1);
    fileRow->addWidget(view);

    m_pGrid = new QTableWidget(static_cast<int>(rows.size()), 5, group);
    m_pGrid->setObjectName(QStringLiteral("GridResults"));
    m_pGrid->setHorizontalHeaderLabels({QStringLiteral("Module"), QStringLiteral("System"),
                                        QStringLiteral("Result"), QStringLiteral("Before"),
                                        QStringLiteral("After")});
    m_pGrid->verticalHeader()->hide();
    // One and a half font heights per row, for example 24 pixels for a height of 16. The minimum
    // height further down reads this value back, so it must be set first.
    m_pGrid->verticalHeader()->setDefaultSectionSize(fontMetrics().height() * 3 / 2);
    m_pGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table is for reading only: cells cannot be selected, and the Tab key passes it by.
    m_pGrid->setSelectionMode(QAbstractItemView::NoSelection);
    m_pGrid->setFocusPolicy(Qt::NoFocus);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const TDLResultRow& row = rows[static_cast<std::size_t>(r)];
        // The order must match the header labels above and the widths below, which are all indexed
        // by the same column number.
        const QString cells[] = {row.Module, row.System, row.Result, row.RevisionBefore, row.RevisionAfter};
        for (int c = 0; c < 5; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setToolTip(row.Message);
            // The table takes ownership of the item. Every cell gets one, even for an empty text,
            // because the width loop below dereferences item(r, c) unchecked.
            m_pGrid->setItem(r, c, item);
        }
    }
    // Widths as designed for an 8-point font, grown with the font actually used.
    const double scale = fontMetrics().averageCharWidth() / 5.0;
    // With an average character width of 7 the scale is 1.4 and the first column gets 221 pixels
    // instead of 158. A scale below 1 counts as 1, so a small font never narrows the columns.
    const int widths[] = {158, 168, 148, 90, 90};
    for (int c = 0; c < 5; ++c) {
        int widest = fontMetrics().horizontalAdvance(m_pGrid->horizontalHeaderItem(c)->text());
        for (int r = 0; r < m_pGrid->rowCount(); ++r) {
            widest = std::max(widest, fontMetrics().horizontalAdvance(m_pGrid->item(r, c)->text()));
        }
        // The longest text plus 16 pixels wins over the designed width: if it measures 230, the
        // column of 221 becomes 246.
        m_pGrid->setColumnWidth(c, std::max(static_cast<int>(widths[c] * std::max(scale, 1.0)), widest + 16));
    }
    m_pGrid->horizontalHeader()->setStretchLastSection(true);
    int width = 0;
    for (int c = 0; c < 5; ++c) {
        width += m_pGrid->columnWidth(c);
    }
    // The whole table is seen without scrolling for the usual update of up to a dozen rows.
    const int frame = 2 * m_pGrid->frameWidth();
    // Room for the vertical scroll bar is included, so its appearance covers no column. This
    // minimum is also what allows the horizontal bar to be switched off.
    m_pGrid->setMinimumWidth(width + frame + m_pGrid->verticalScrollBar()->sizeHint().width());
    // No rows still reserve the height of 3, 7 rows get 7, and 40 rows get 12 with the rest
    // reached by scrolling.
    const int visibleRows = std::clamp(static_cast<int>(rows.size()), 3, 12);
    m_pGrid->setMinimumHeight(m_pGrid->horizontalHeader()->sizeHint().height() + frame +
                              visibleRows * m_pGrid->verticalHeader()->defaultSectionSize());
    m_pGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // A reason names instrument, module and file and can be longer than the screen is wide: it is
    // written out below the grid and wrapped, a path anywhere, instead of in a tooltip of one line.
    m_pReasons = new QPlainTextEdit(group);
    m_pReasons->setObjectName(QStringLiteral("MemoReasons"));
    m_pReasons->setReadOnly(true);
    m_pReasons->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_pReasons->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows without a message are skipped; the others give one line each, in the form "Module,
    // System: Message".
    QStringList reasons;
    for (const TDLResultRow& row : rows) {
        if (!row.Message.isEmpty()) {
            reasons << row.Module + QStringLiteral(", ") + row.System + QStringLiteral(": ") + row.Message;
        }
    }
    m_pReasons->setPlainText(reasons.join(QStringLiteral("\n")));
    // Five text lines are visible at any font size, and longer lists scroll inside the box.
    m_pReasons->setFixedHeight(fontMetrics().lineSpacing() * 5 + 2 * m_pReasons->frameWidth() + 8);
    // Without any message the box is hidden, and the layout gives its space to the table.
    m_pReasons->setVisible(!reasons.isEmpty());

    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(text);
    groupLayout->addLayout(fileRow);
    groupLayout->addWidget(m_pGrid, 1);
    groupLayout->addWidget(m_pReasons);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group, 1);
    layout->addWidget(buttons);
    // Must come after the layouts are filled, since the size hint is computed from their contents.
    resize(sizeHint());
    // Gives OK the initial focus, which would otherwise go to an earlier widget such as the report
    // path.
    ok->setFocus();
}

// Hands the file to the desktop's program for its type. fromLocalFile() turns the path into a file
// URL, so characters such as '#' stay part of the name.
void TDlgDLResults::View() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(m_ReportFile));
}
