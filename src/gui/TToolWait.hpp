#pragma once
// The row under a module tool's view while the tool waits for its module: what it waits for, a busy bar
// and Cancel. It holds the tool's call; Cancel, a new call or the row's end drops the answer still due.

#include "operator/MliftOperator.hpp"

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class TToolWait : public QWidget {
    Q_OBJECT
public:
    // The parts are named after `what`: "Label<what>State", "Progress<what>Busy", "Button<what>Cancel".
    TToolWait(QWidget* parent, const QString& what, QString cancelledText);
    ~TToolWait() override;

    // Waits for `call` (dropping the one before), saying what for.
    void Start(MliftToolHandle call, const QString& text);
    // The answer came: the row shows `text` (empty: nothing).
    void Finish(const QString& text = {});
    // Drops the answer still due, quietly (the view moved on) or saying so.
    void Drop();
    void Cancel();
    [[nodiscard]] bool IsWaiting() const;

signals:
    void Cancelled();

private:
    void ShowText(const QString& text, bool busy);

    MliftToolHandle m_Call;
    QString m_CancelledText;
    QLabel* m_pText = nullptr;
    QProgressBar* m_pBusy = nullptr;
    QPushButton* m_pCancel = nullptr;
};
