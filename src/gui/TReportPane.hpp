#pragma once
// The report as the window's own pane: the lines written to the report file since the program started
// (or since another report file was chosen), followed as they are written, by this program's threads and
// by any other writer of the file alike. The operator needs no outside viewer to see what happens.

#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QTimer;

class TReportPane : public QWidget {
    Q_OBJECT
public:
    explicit TReportPane(QWidget* parent = nullptr);

    // Follows this file from its present end on; the same file again changes nothing.
    void SetFile(const QString& path);
    [[nodiscard]] QString File() const { return m_Path; }
    // Reads what was appended since the last look (the pane also looks by itself, twice a second while
    // it is shown, and when it is shown).
    void ReadNewLines();
    [[nodiscard]] QPlainTextEdit* Text() const { return m_pText; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString m_Path;
    qint64 m_Offset = 0;
    QByteArray m_Partial; // a line whose end has not been written yet
    QPlainTextEdit* m_pText = nullptr;
    QTimer* m_pPoll = nullptr;
};
