#pragma once
// What the library needs from a user interface without linking one: a provider that shows message
// boxes and the about box, and a dispatcher that runs work on the program's main thread. The GUI
// installs its toolkit's implementations; the terminal program installs its own. Without a provider
// the library works as in console mode: boxes become lines on standard output.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

enum TMsgDlgType : std::int32_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn : std::int32_t {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp,
};

// A set of buttons.
class TMsgDlgButtons {
public:
    constexpr TMsgDlgButtons() = default;
    constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
        for (TMsgDlgBtn b : buttons) {
            m_Bits |= Bit(b);
        }
    }
    [[nodiscard]] constexpr bool Contains(TMsgDlgBtn b) const { return (m_Bits & Bit(b)) != 0; }
    [[nodiscard]] constexpr bool Empty() const { return m_Bits == 0; }
    constexpr bool operator==(const TMsgDlgButtons&) const = default;

private:
    static constexpr std::uint32_t Bit(TMsgDlgBtn b) { return 1U << static_cast<unsigned>(b); }
    std::uint32_t m_Bits = 0;
};

// Modal results: the button that closed a dialog; 0 when no dialog was shown.
enum TModalResult : std::int32_t {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 8,
    mrNoToAll = 9,
    mrYesToAll = 10,
};

// What the about box shows.
struct ZelFWAboutInfo {
    std::string Caption;
    std::string ProductName;
    std::string Version;
    std::string LegalNotice;
};

class ZelFWUIProvider {
public:
    virtual ~ZelFWUIProvider() = default;
    // Shows a modal message box and returns the TModalResult of the button that closed it, or 0 if no
    // box could be shown. Called on the main thread only.
    virtual int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                              TMsgDlgButtons buttons) = 0;
    // Shows the about box modally. Called on the main thread only.
    virtual void ShowAbout(const ZelFWAboutInfo& info) = 0;
};

class ZelFWMainThreadDispatcher {
public:
    virtual ~ZelFWMainThreadDispatcher() = default;
    // True on the thread that runs the user interface.
    [[nodiscard]] virtual bool IsMainThread() const = 0;
    // Runs work on the main thread and returns after it has run. Never called on the main thread.
    virtual void Synchronize(const std::function<void()>& work) = 0;
    // Queues work for the main thread and returns at once; callable from any thread while the
    // dispatcher is installed. Work still queued when the dispatcher goes is dropped unrun. A thread that
    // needs to wait for the main thread but may be waited for there posts and waits on its own terms,
    // so that no helper thread of its own is left holding the dispatcher after it has gone.
    virtual void Post(std::function<void()> work) = 0;
};

// Installing replaces the previous one; null uninstalls. The library does not own them: the caller
// keeps them alive until it uninstalls them.
void ZelFWSetUIProvider(ZelFWUIProvider* provider);
ZelFWUIProvider* ZelFWGetUIProvider();
void ZelFWSetMainThreadDispatcher(ZelFWMainThreadDispatcher* dispatcher);
ZelFWMainThreadDispatcher* ZelFWGetMainThreadDispatcher();

// Writes text and a line feed to standard output in one write, so that lines from several threads stay
// whole. This is what boxes become in console mode.
void ZelFWConsoleLine(const std::string& text);

// Whether the calling thread is the main thread: the dispatcher decides when one is installed,
// otherwise the process's initial thread counts.
bool ZelFWIsMainThread();
