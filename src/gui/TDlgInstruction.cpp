/*
 * Runs a one-at-a-time exchange with a module: Enter in the field is caught by the event filter
 * and starts an asynchronous send, and the reply comes back through a callback. SendInstruction
 * echoes the text and hands the call to the wait bar; ReplyArrived ends the wait and appends the
 * answer below the echo. The wait bar's state is the only lock, so a send is refused until the
 * reply has come or the wait was cancelled.
 */
#include "gui/TDlgInstruction.hpp"

#include "gui/TToolWait.hpp"
#include "support/ZelFWModule.hpp"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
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
    m_pWait = new TToolWait(this, QStringLiteral("Instruction"),
                            QStringLiteral("No longer waiting for the reply; a late one is not shown."));
    // After a cancelled wait the operator can type on without clicking into the field first.
    connect(m_pWait, &TToolWait::Cancelled, this, [this] { m_pEdit->setFocus(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pMemo, 1);
    layout->addWidget(m_pEdit);
    layout->addWidget(m_pWait);
    // 441 by 310 as designed for an 8-point font, grown with the font in use.
    const double scale = std::max(1.0, fontMetrics().height() / 13.0);
    // A font height of 26 gives a scale of 2 and a window of 882 by 620; heights below 13 keep 441
    // by 310.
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
        // Only an empty field recalls the last instruction, so text being typed is never
        // overwritten; otherwise the key goes on to the base class.
        if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) && m_pEdit->text().isEmpty() &&
            !m_LastInstruction.isEmpty()) {
            m_pEdit->setText(m_LastInstruction);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool TDlgInstruction::IsWaiting() const {
    return m_pWait->IsWaiting();
}

void TDlgInstruction::SendInstruction() {
    const QString text = m_pEdit->text();
    // While a reply is awaited the typed text stays in the field, ready for a later Enter.
    if (text.isEmpty() || IsWaiting()) {
        return;
    }
    // A module that left, or whose instrument was disconnected, gets nothing, and nothing is echoed as
    // if it had been sent.
    ZelFWModule* module = m_Core.FindModule(m_Module);
    if (module == nullptr || !module->GetIsConnected()) {
        m_pWait->Finish(QStringLiteral("%1 is not connected: nothing was sent.")
                            .arg(QString::fromStdString(m_Module.ModuleID)));
        return;
    }
    m_pMemo->appendPlainText(text);
    m_LastInstruction = text;
    m_pEdit->clear();
    // One instruction at a time: the next one can be typed meanwhile; Enter sends it once this one is
    // answered or given up.
    const QPointer<TDlgInstruction> guard(this);
    // The reply may come after the dialog is gone: the callback holds a QPointer, which is null by
    // then, instead of a bare this.
    MliftToolHandle call =
        m_Core.SendInstructionAsync(m_Module, text.toStdString(), [guard](const MliftInstructionResult& r) {
            if (guard) {
                guard->ReplyArrived(r);
            }
        });
    m_pWait->Start(
        std::move(call),
        QStringLiteral("Waiting for the reply of %1...").arg(QString::fromStdString(m_Module.ModuleID)));
}

void TDlgInstruction::ReplyArrived(const MliftInstructionResult& result) {
    m_pWait->Finish();
    if (!result.Reply.empty()) {
        // An accepted reply with code 42 and text "OK" shows as "RA 00042 OK", a refused one as
        // "RE 00042 OK".
        m_pMemo->appendPlainText(
            QString::asprintf("%s %05d ", result.Accepted ? "RA" : "RE", result.ReplyCode) +
            QString::fromStdString(result.Reply));
    } else {
        m_pMemo->appendPlainText(QStringLiteral("No reply from module!"));
    }
}

void TDlgInstruction::CancelWait() {
    m_pWait->Cancel();
}
