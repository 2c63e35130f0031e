#pragma once
// What the GUI tests share: a private application directory and class registry, a settings file from a
// fixture, and a hand for the modal dialogs and message boxes the commands open.

#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"

#include <QAction>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace guitest {

// Creates a fresh temporary directory, points MLIFT_HOME and TARVO_REGISTRY_DIR into it and returns it.
// Call before anything touches the settings (they are a process-wide singleton).
std::string MakeHome();
// The directory MakeHome made, with a trailing '/'.
std::string Home();
using testproc::BinDir;
using testproc::RunProgram;

// Registers the server in the private registry (MakeHome first), writes the scenario text into the
// home as "lab.json", starts the simulated lab from it and points the link at its ports. Null, with
// `error` set, when any of it fails.
std::unique_ptr<tarvo::sim::SimProcess> StartLab(const std::string& scenario, std::string& error);

// StartLab, then the firmware files of the scenario's modules written into Home() + "firmware".
std::unique_ptr<tarvo::sim::SimProcess> StartLabWithFirmware(const std::string& scenario, std::string& error);
// The end of a window test: the window closed and gone, then the toolkit's hand, then the lab.
template <class Form, class UI>
void CloseAll(std::unique_ptr<Form>& form, std::unique_ptr<UI>& ui,
              std::unique_ptr<tarvo::sim::SimProcess>& sim) {
    if (form) {
        form->close();
    }
    form.reset();
    ui.reset();
    if (sim) {
        sim->Stop();
    }
}

// Replaces "Mlift.ini" of the application directory.
void WriteSettings(const std::string& text);
std::string ReadSettings();
// The value of a key in "Mlift.ini", as the settings read it; empty when missing.
std::string Setting(const std::string& section, const std::string& key);

// While alive, handles every modal widget that opens: a message box is recorded and closed with its
// default (or with `answer` when it has that button); any other dialog goes to the handler.
class ModalHand {
public:
    using Handler = std::function<void(QWidget*)>;
    explicit ModalHand(Handler dialogs = {}, int answer = 0);
    ~ModalHand();
    ModalHand(const ModalHand&) = delete;
    ModalHand& operator=(const ModalHand&) = delete;
    // Texts of the message boxes seen so far.
    QStringList Boxes() const;

private:
    struct State;
    State* m_p;
};

// The part of the window (a widget or an action) of that object name: the tests see the window as a
// person does, by its parts, not by the members that hold them. A part that is missing ends the test
// program with its name.
template <class T = QWidget> T* Part(const QObject& window, const char* name) {
    T* part = window.findChild<T*>(QLatin1String(name));
    if (part == nullptr) {
        qFatal("the window has no %s named \"%s\"", T::staticMetaObject.className(), name);
    }
    return part;
}
inline QAction* Action(const QObject& window, const char* name) {
    return Part<QAction>(window, name);
}
inline QTreeWidget* Tree(const QObject& window) {
    return Part<QTreeWidget>(window, "TreeViewMain");
}
inline QTableWidget* Grid(const QObject& window, const char* name) {
    return Part<QTableWidget>(window, name);
}

// Waits (running events) until done holds or the time is up.
bool WaitUntil(const std::function<bool()>& done, int seconds);

} // namespace guitest
