/*
 * Carries the library's dialogs and cross-thread calls over to Qt. A dialog request becomes a
 * QMessageBox, and one table serves both ways: it picks the buttons to add and turns the pressed
 * one back into a modal result. Work from other threads travels as an event to the dispatcher
 * object and runs in the thread that object lives in, so that thread needs a running event loop.
 * The installer registers both objects with the library for as long as it exists.
 */
#include "gui/TQtUI.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace {

QMessageBox::Icon IconOf(TMsgDlgType type) {
    switch (type) {
    case mtWarning:
        return QMessageBox::Warning;
    case mtError:
        return QMessageBox::Critical;
    case mtInformation:
        return QMessageBox::Information;
    case mtConfirmation:
        return QMessageBox::Question;
    case mtCustom:
        break;
    }
    return QMessageBox::NoIcon;
}

struct ButtonMap {
    TMsgDlgBtn Btn;
    QMessageBox::StandardButton Qt;
    TModalResult Result;
};

constexpr ButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},
    {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},
    {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},
    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
    {mbAll, QMessageBox::YesToAll, mrAll},
    {mbNoToAll, QMessageBox::NoToAll, mrNoToAll},
    {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
    {mbHelp, QMessageBox::Help, mrNone},
};

} // namespace

int TQtUIProvider::MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                                 TMsgDlgButtons buttons) {
    QMessageBox box(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::NoButton, QApplication::activeWindow());
    for (const ButtonMap& b : kButtons) {
        if (buttons.Contains(b.Btn)) {
            box.addButton(b.Qt);
        }
    }
    // An empty set still gives a box that can be answered: OK becomes its button, and the table
    // then yields mrOk.
    if (buttons.Empty()) {
        box.addButton(QMessageBox::Ok);
    }
    const auto pressed = static_cast<QMessageBox::StandardButton>(box.exec());
    for (const ButtonMap& b : kButtons) {
        if (b.Qt == pressed) {
            return b.Result;
        }
    }
    // Closing the box with Escape or the window's close button counts as its cancelling button.
    return buttons.Contains(mbNo) ? mrNo : mrCancel;
}

void TQtUIProvider::ShowAbout(const ZelFWAboutInfo& info) {
    // The body is rich text, so the inserted values are escaped to keep a "<" or "&" in them
    // literal. The single arg call fills all three places in one pass, so a "%2" inside a product
    // name is not filled in later.
    QMessageBox::about(QApplication::activeWindow(), QString::fromStdString(info.Caption),
                       QStringLiteral("<b>%1</b><br>Version %2<br><br>%3")
                           .arg(QString::fromStdString(info.ProductName).toHtmlEscaped(),
                                QString::fromStdString(info.Version).toHtmlEscaped(),
                                QString::fromStdString(info.LegalNotice).toHtmlEscaped()));
}

TQtMainThreadDispatcher::TQtMainThreadDispatcher() = default;

bool TQtMainThreadDispatcher::IsMainThread() const {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

void TQtMainThreadDispatcher::Synchronize(const std::function<void()>& work) {
    // A blocking queued call to the caller's own thread would deadlock, so on the GUI thread the
    // work runs directly.
    if (IsMainThread()) {
        work();
        return;
    }
    // Blocking until the GUI thread has run the work is what the library's callers rely on (a worker
    // waits for its message box to close).
    QMetaObject::invokeMethod(
        this, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

// Even when called on the GUI thread, the work waits for the event loop instead of running inside
// this call.
void TQtMainThreadDispatcher::Post(std::function<void()> work) {
    // Queued events of a destroyed receiver are discarded by Qt, which is what the interface promises.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

TQtUIInstaller::TQtUIInstaller() {
    ZelFWSetUIProvider(&m_Provider);
    ZelFWSetMainThreadDispatcher(&m_Dispatcher);
}

// This body runs before the members are destroyed, so the library's pointers are cleared while
// both objects still exist.
TQtUIInstaller::~TQtUIInstaller() {
    ZelFWSetMainThreadDispatcher(nullptr);
    ZelFWSetUIProvider(nullptr);
}
