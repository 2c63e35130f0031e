#pragma once
// Sending single instructions to one module by hand: the exchange so far above, the instruction below.
// Enter sends; Up or Down in the empty field brings back the last instruction. The reply is waited for
// beside the window's work: a busy bar shows meanwhile, and Cancel stops waiting.

#include "operator/MliftOperator.hpp"

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class TToolWait;

class TDlgInstruction : public QDialog {
    Q_OBJECT
public:
    TDlgInstruction(QWidget* parent, MliftOperator& core, MliftModuleRef module);

    QLineEdit* EditInstruction() const { return m_pEdit; }
    QPlainTextEdit* MemoExchange() const { return m_pMemo; }
    // Sends the field's text (what Enter does).
    void SendInstruction();
    // Stops waiting for the reply of the instruction sent last.
    void CancelWait();
    // An instruction was sent and its reply has not come yet.
    [[nodiscard]] bool IsWaiting() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ReplyArrived(const MliftInstructionResult& result);

    MliftOperator& m_Core;
    MliftModuleRef m_Module;
    QString m_LastInstruction;
    QPlainTextEdit* m_pMemo = nullptr;
    QLineEdit* m_pEdit = nullptr;
    TToolWait* m_pWait = nullptr;
};
