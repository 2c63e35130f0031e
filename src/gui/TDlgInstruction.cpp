#include "gui/TDlgInstruction.hpp"

#include "gui/THourGlass.hpp"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

TDlgInstruction::TDlgInstruction(QWidget* parent, MliftOperator& core, MliftModuleRef module)
    : QDialog(parent), m_Core(core), m_Module(std::move(module)) {
    setWindowTitle(QString::fromStdString(m_Module.ModuleID));
    setObjectName(QStringLiteral("DlgInstruction"));
    m_pMemo = new QPlainTextEdit(this);
    m_pMemo->setReadOnly(true);
    m_pMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_pMemo->setObjectName(QStringLiteral("MemoExchange"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_pMemo->setFont(fixed);
    m_pEdit = new QLineEdit(this);
    m_pEdit->setObjectName(QStringLiteral("EditInstruction"));
    m_pEdit->setFont(fixed);
    m_pEdit->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pMemo, 1);
    layout->addWidget(m_pEdit);
    // 441 by 310 as designed for an 8-point font, grown with the font in use.
    const double scale = std::max(1.0, fontMetrics().height() / 13.0);
    resize(static_cast<int>(441 * scale), static_cast<int>(310 * scale));
}

void TDlgInstruction::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    m_pEdit->setFocus();
}

bool TDlgInstruction::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pEdit && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            SendInstruction();
            return true; // Enter sends; it must not close the dialog as its default button would
        }
        if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) && m_pEdit->text().isEmpty() &&
            !m_LastInstruction.isEmpty()) {
            m_pEdit->setText(m_LastInstruction);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TDlgInstruction::SendInstruction() {
    const QString text = m_pEdit->text();
    if (text.isEmpty() || !m_Core.Snapshot(m_Module.Instrument).Connected) {
        return;
    }
    m_pMemo->appendPlainText(text);
    std::string reply;
    bool accepted = false;
    int code = -1;
    {
        THourGlass hourglass;
        m_Core.SendInstruction(m_Module, text.toStdString(), reply, accepted, code);
    }
    m_LastInstruction = text;
    m_pEdit->clear();
    if (!reply.empty()) {
        m_pMemo->appendPlainText(QString::asprintf("%s %05d ", accepted ? "RA" : "RE", code) +
                                 QString::fromStdString(reply));
    } else {
        m_pMemo->appendPlainText(QStringLiteral("No reply from module!"));
    }
}
