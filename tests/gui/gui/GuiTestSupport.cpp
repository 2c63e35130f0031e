/*
 * Gives window tests a private home directory, a simulated lab and an automatic hand for modal
 * dialogs, so that they run unattended. MakeHome must come first: the paths of the scenario,
 * settings and firmware are all built from the directory it stores. ModalHand works from a timer
 * because a modal dialog blocks the code that opened it but keeps running events. WaitUntil runs
 * events too, so a hand stays at work while a test waits.
 */
#include "GuiTestSupport.hpp"

#include "support/ZelFWConfig.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace guitest {

namespace {
std::string g_Home;
} // namespace

std::string MakeHome() {
    std::string error;
    const std::string root = testrig::MakePrivateRoot("mliftgui-test", error);
    g_Home = (root.empty() ? std::string("/tmp") : root) + "/";
    QDir().mkpath(QString::fromStdString(g_Home + "home"));
    return g_Home;
}

std::string Home() {
    return g_Home;
}

std::unique_ptr<tarvo::sim::SimProcess> StartLab(const std::string& scenario, std::string& error) {
    if (!testrig::RegisterServer(error)) {
        return nullptr;
    }
    const std::string path = g_Home + "lab.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator reads it.
    std::ofstream(path) << scenario;
    return testrig::StartLab(path, error);
}

std::unique_ptr<tarvo::sim::SimProcess> StartLabWithFirmware(const std::string& scenario,
                                                             std::string& error) {
    // Firmware is made from the scenario file that StartLab has written, so the lab comes first;
    // if making it fails, the caller gets null and the error text.
    auto sim = StartLab(scenario, error);
    if (sim && !testrig::MakeLabFirmware(g_Home + "lab.json", g_Home + "firmware")) {
        error = "tarvo-sim make-firmware failed";
        sim.reset();
    }
    return sim;
}

void WriteSettings(const std::string& text) {
    std::ofstream out(g_Home + "home/Mlift.ini", std::ios::trunc);
    out << text;
}

std::string ReadSettings() {
    std::ifstream in(g_Home + "home/Mlift.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Setting(const std::string& section, const std::string& key) {
    std::string value;
    if (ZelFWFailed(ZelFWConfig::Instance()->ReadIniString(section, key, value))) {
        return {};
    }
    return value;
}

struct ModalHand::State {
    QTimer timer;
    Handler dialogs;
    int answer = 0;
    QStringList boxes;
    QWidget* handled = nullptr;
};

ModalHand::ModalHand(Handler dialogs, int answer) : m_p(new State) {
    m_p->dialogs = std::move(dialogs);
    m_p->answer = answer;
    m_p->timer.setInterval(20);
    // The lambda uses the state that owns the timer, so deleting the state in the destructor also
    // ends the calls.
    QObject::connect(&m_p->timer, &QTimer::timeout, [s = m_p] {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr) {
            s->handled = nullptr; // the next dialog may well be made at the same address
            return;
        }
        if (w == s->handled) {
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            s->boxes << box->text();
            s->handled = box;
            QAbstractButton* button =
                s->answer != 0 ? box->button(static_cast<QMessageBox::StandardButton>(s->answer)) : nullptr;
            // Without the wanted button the choice falls to the default one, then to the first; a
            // box with no buttons is closed.
            if (button == nullptr) {
                button = box->defaultButton() != nullptr ? static_cast<QAbstractButton*>(box->defaultButton())
                                                         : box->buttons().value(0);
            }
            if (button != nullptr) {
                button->click();
            } else {
                box->close();
            }
            return;
        }
        if (s->dialogs) {
            // Marked before the call, so a tick during the handler's own events does not handle
            // the same dialog twice.
            s->handled = w;
            s->dialogs(w);
        }
    });
    m_p->timer.start();
}

ModalHand::~ModalHand() {
    delete m_p;
}

QStringList ModalHand::Boxes() const {
    return m_p->boxes;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
    QDeadlineTimer deadline(seconds * 1000);
    // The condition is tested before the deadline, so it gets a last check after the final wait.
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(20);
    }
    return true;
}

} // namespace guitest
