/*
 * Shows one pending tool call as a row of text, busy bar and Cancel button, and holds the handle
 * of that call. Start cancels an earlier call before it takes the new one; the wait then ends
 * through Finish, Drop or Cancel, which release the handle. All of them set the row through
 * ShowText, which hides it when there is neither a wait nor a text.
 */
#include "gui/TToolWait.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

TToolWait::TToolWait(QWidget* parent, const QString& what, QString cancelledText)
    : QWidget(parent), m_CancelledText(std::move(cancelledText)) {
    setObjectName(QStringLiteral("Panel%1Wait").arg(what));
    m_pText = new QLabel(this);
    m_pText->setObjectName(QStringLiteral("Label%1State").arg(what));
    m_pText->setWordWrap(true);
    m_pBusy = new QProgressBar(this);
    m_pBusy->setObjectName(QStringLiteral("Progress%1Busy").arg(what));
    m_pBusy->setRange(0, 0); // no end known: the bar only says that the tool waits
    m_pBusy->setTextVisible(false);
    m_pBusy->setMaximumWidth(fontMetrics().averageCharWidth() * 14);
    m_pCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_pCancel->setObjectName(QStringLiteral("Button%1Cancel").arg(what));
    m_pCancel->setAutoDefault(false);
    connect(m_pCancel, &QPushButton::clicked, this, &TToolWait::Cancel);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pText, 1);
    layout->addWidget(m_pBusy);
    layout->addWidget(m_pCancel);
    ShowText({}, false);
}

TToolWait::~TToolWait() {
    // An answer still on its way has nobody to go to.
    if (m_Call) {
        m_Call->Cancel();
    }
}

void TToolWait::ShowText(const QString& text, bool busy) {
    m_pText->setText(text);
    m_pBusy->setVisible(busy);
    m_pCancel->setVisible(busy);
    setVisible(busy || !text.isEmpty());
}

void TToolWait::Start(MliftToolHandle call, const QString& text) {
    if (m_Call) {
        m_Call->Cancel();
    }
    m_Call = std::move(call);
    // A call that is empty or already finished shows its text without the bar and the button.
    ShowText(text, IsWaiting());
}

void TToolWait::Finish(const QString& text) {
    m_Call.reset();
    ShowText(text, false);
}

void TToolWait::Drop() {
    if (m_Call) {
        m_Call->Cancel();
        m_Call.reset();
    }
    ShowText({}, false);
}

void TToolWait::Cancel() {
    // Once the call has ended, a late click changes nothing and emits no signal.
    if (!IsWaiting()) {
        return;
    }
    m_Call->Cancel();
    m_Call.reset();
    ShowText(m_CancelledText, false);
    // Emitted last, with the handle already released, so a connected slot finds IsWaiting() false
    // and can call Start at once.
    emit Cancelled();
}

bool TToolWait::IsWaiting() const {
    return m_Call && !m_Call->IsFinished() && !m_Call->IsCancelled();
}
