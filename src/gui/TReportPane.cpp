#include "gui/TReportPane.hpp"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Enough for a long day's runs; older lines stay in the file.
constexpr int kMaxLines = 20000;
constexpr int kPollMs = 500;
} // namespace

TReportPane::TReportPane(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PaneReport"));
    m_pText = new QPlainTextEdit(this);
    m_pText->setObjectName(QStringLiteral("MemoReport"));
    m_pText->setReadOnly(true);
    m_pText->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_pText->setMaximumBlockCount(kMaxLines);
    m_pText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pText);
    // A file watcher misses files that do not exist yet and some network shares; a short look at the
    // size costs nothing.
    m_pPoll = new QTimer(this);
    m_pPoll->setInterval(kPollMs);
    // Hidden, the pane need not look: the lines wait in the file, and showing it reads them.
    connect(m_pPoll, &QTimer::timeout, this, [this] {
        if (isVisible()) {
            ReadNewLines();
        }
    });
    m_pPoll->start();
}

void TReportPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ReadNewLines();
}

void TReportPane::SetFile(const QString& path) {
    if (path == m_Path) {
        return;
    }
    ReadNewLines();
    m_Path = path;
    m_Partial.clear();
    m_Offset = QFileInfo(path).exists() ? QFileInfo(path).size() : 0;
    if (!m_pText->document()->isEmpty()) {
        m_pText->appendPlainText(QString());
    }
    m_pText->appendPlainText(QStringLiteral("--- %1").arg(path));
}

void TReportPane::ReadNewLines() {
    if (m_Path.isEmpty()) {
        return;
    }
    QFile file(m_Path);
    if (!file.open(QIODevice::ReadOnly)) {
        return; // not there yet: the first line creates it
    }
    if (file.size() < m_Offset) {
        // Replaced by a shorter file: it is read from its start.
        m_Offset = 0;
        m_Partial.clear();
    }
    if (file.size() == m_Offset || !file.seek(m_Offset)) {
        return;
    }
    const QByteArray added = file.readAll();
    m_Offset += added.size();
    QByteArray text = m_Partial + added;
    const qsizetype end = text.lastIndexOf('\n');
    if (end < 0) {
        m_Partial = text;
        return;
    }
    m_Partial = text.mid(end + 1);
    text.truncate(end);
    text.replace("\r", "");
    // The pane follows the newest line unless the operator scrolled back to read an older one.
    QScrollBar* bar = m_pText->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    const int kept = bar->value();
    // The report's code page is the platform's: the lines come as the local encoding wrote them.
    m_pText->appendPlainText(QString::fromLocal8Bit(text));
    bar->setValue(atEnd ? bar->maximum() : kept);
}
