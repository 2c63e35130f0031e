#pragma once
// The Qt side of the update library's user interface: message boxes and the about box, and the
// dispatcher that carries work from the library's threads to the GUI thread.

#include "support/ZelFWUI.hpp"

#include <QObject>

class QWidget;

class TQtUIProvider : public ZelFWUIProvider {
public:
    int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                      TMsgDlgButtons buttons) override;
    void ShowAbout(const ZelFWAboutInfo& info) override;
};

class TQtMainThreadDispatcher : public QObject, public ZelFWMainThreadDispatcher {
    Q_OBJECT
public:
    // Must be made on the GUI thread.
    TQtMainThreadDispatcher();
    [[nodiscard]] bool IsMainThread() const override;
    void Synchronize(const std::function<void()>& work) override;
    void Post(std::function<void()> work) override;
};

// Installs both for the lifetime of the object and uninstalls them again.
class TQtUIInstaller {
public:
    TQtUIInstaller();
    ~TQtUIInstaller();
    TQtUIInstaller(const TQtUIInstaller&) = delete;
    TQtUIInstaller& operator=(const TQtUIInstaller&) = delete;

private:
    TQtUIProvider m_Provider;
    TQtMainThreadDispatcher m_Dispatcher;
};
