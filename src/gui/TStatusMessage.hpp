#pragma once
// A scoped text in the first panel of the status bar. Show paints at once (pending events run), so the
// operator sees what a long blocking call is waiting for; the old text comes back at the end when asked.

#include <QString>

class QLabel;

class TStatusMessage {
public:
    TStatusMessage(QLabel* panel, bool restore);
    ~TStatusMessage();
    TStatusMessage(const TStatusMessage&) = delete;
    TStatusMessage& operator=(const TStatusMessage&) = delete;

    void Show(const QString& text);

private:
    QLabel* m_pPanel;
    QString m_SavedText;
    bool m_bRestore;
};
