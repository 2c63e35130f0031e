#include "gui/TStatusMessage.hpp"

#include <QCoreApplication>
#include <QLabel>

TStatusMessage::TStatusMessage(QLabel* panel, bool restore) : m_pPanel(panel), m_bRestore(restore) {
    if (m_pPanel != nullptr) {
        m_SavedText = m_pPanel->text();
    }
}

TStatusMessage::~TStatusMessage() {
    if (m_bRestore && m_pPanel != nullptr) {
        m_pPanel->setText(m_SavedText);
    }
}

void TStatusMessage::Show(const QString& text) {
    if (m_pPanel == nullptr) {
        return;
    }
    m_pPanel->setText(QStringLiteral(" ") + text);
    m_pPanel->repaint();
    // User input is not taken here: a second command started from inside a long one would run in the
    // middle of it (the action guard drops it anyway, but a click on the tree would still land).
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
