#pragma once
// The summary after an update: where the report is, and one row per module and system with its result
// and the revision the module had before and has after the update, and below them why rows failed.

#include <QDialog>
#include <QString>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

struct TDLResultRow {
    QString Module;
    QString System;
    QString Result;
    QString RevisionBefore;
    QString RevisionAfter;
    QString Message; // why a row failed
};

class TDlgDLResults : public QDialog {
    Q_OBJECT
public:
    TDlgDLResults(QWidget* parent, const QString& reportFile, const std::vector<TDLResultRow>& rows);

    QTableWidget* Grid() const { return m_pGrid; }
    // Why rows failed, one paragraph per row, wrapped to the dialog's width; hidden when none did.
    QPlainTextEdit* Reasons() const { return m_pReasons; }
    // Opens the report with the desktop's program for it.
    void View();

private:
    QString m_ReportFile;
    QLineEdit* m_pReport = nullptr;
    QTableWidget* m_pGrid = nullptr;
    QPlainTextEdit* m_pReasons = nullptr;
};
