#include "server/ServerModule.hpp"

#include "automation/ClassRegistry.hpp"
#include "automation/Guids.hpp"
#include "link/loop/LoopIo.hpp"
#include "server/ServerTrace.hpp"
#include "server/TTarvoChannelImpl.hpp"
#include "server/TTarvoInstrumentImpl.hpp"
#include "server/TTarvoModuleImpl.hpp"

#include <capnp/rpc-twoparty.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::server {

const char* const kServerUsage =
    "usage: TarvoServer /RegServer | /UnregServer | /Automation | /Embedding\n"
    "\n"
    "The instrument link server. A client's proxy starts it for each instrument object; by hand it\n"
    "only registers or unregisters itself.\n"
    "\n"
    "  /RegServer     write the entries of its three classes into this user's class registry\n"
    "                 ($TARVO_REGISTRY_DIR, else $XDG_DATA_HOME/tarvo/classes), then end\n"
    "  /UnregServer   remove those entries, then end\n"
    "  /Automation    started by the broker for a client: serve objects until the last is released\n"
    "  /Embedding     started by the broker: serve objects\n"
    "  -h, --help     this text\n"
    "  -V, --version  the product and package version (and the link engine's)\n"
    "\n"
    "Switches are taken with \"/\" or \"-\", in any letter case, anywhere on the command line.\n"
    "exit codes: 0 done (a registration that fails says why on standard error); 64 bad usage:\n"
    "nothing was done\n";

Switches ParseSwitches(int argc, const char* const* argv) {
    Switches s;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool isSwitch = arg != nullptr && (arg[0] == '-' || arg[0] == '/');
        const char* name = isSwitch ? arg + 1 : "";
        auto is = [name](const char* word) { return ::strcasecmp(name, word) == 0; };
        if (isSwitch && is("regserver")) {
            s.regServer = true;
        } else if (isSwitch && is("unregserver")) {
            s.unregServer = true;
        } else if (isSwitch && is("automation")) {
            s.automation = true;
        } else if (isSwitch && is("embedding")) {
            s.embedding = true;
        } else if (isSwitch && (is("-help") || is("help") || is("h") || is("?"))) {
            s.help = true;
        } else if (isSwitch && (is("-version") || std::strcmp(name, "V") == 0)) {
            s.version = true;
        } else if (!s.unknown) {
            s.unknown = arg != nullptr ? arg : "";
        }
    }
    return s;
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// The bootstrap capability: the class objects of the server's three classes.
class ClassFactoryImpl final : public rpc::ClassFactory::Server {
public:
    ~ClassFactoryImpl() {
        for (; m_locks > 0; --m_locks) {
            ServerModule::Instance().Unlock();
        }
    }

    kj::Promise<void> createInstance(CreateInstanceContext context) override {
        auto clsidText = context.getParams().getClsid();
        const std::string clsid(clsidText.cStr(), clsidText.size());
        auto results = context.getResults();
        if (clsid == guids::CLSID_TarvoInstrument) {
            if (!ServerModule::Instance().TakeInstrumentActivation()) {
                // Single use: the broker starts another process for the next instrument.
                results.setHr(CLASS_E_CLASSNOTAVAILABLE);
                return kj::READY_NOW;
            }
            results.setObject(kj::heap<TTarvoInstrumentImpl>());
        } else if (clsid == guids::CLSID_TarvoModule) {
            results.setObject(kj::heap<TTarvoModuleImpl>(nullptr));
        } else if (clsid == guids::CLSID_TarvoChannel) {
            results.setObject(kj::heap<TTarvoChannelImpl>(nullptr));
        } else {
            results.setHr(CLASS_E_CLASSNOTAVAILABLE);
            return kj::READY_NOW;
        }
        results.setHr(S_OK);
        return kj::READY_NOW;
    }

    kj::Promise<void> lockServer(LockServerContext context) override {
        if (context.getParams().getLock()) {
            ++m_locks;
            ServerModule::Instance().Lock();
        } else if (m_locks > 0) {
            --m_locks;
            ServerModule::Instance().Unlock();
        }
        return kj::READY_NOW;
    }

private:
    long m_locks = 0;
};

class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
public:
    void taskFailed(kj::Exception&& exception) override {
        Trace(2, "TarvoServer", "background work failed: %s", exception.getDescription().cStr());
    }
};

} // namespace

ServerModule& ServerModule::Instance() {
    static ServerModule module;
    return module;
}

void ServerModule::Init(const Switches& switches) {
    m_switches = switches;
}

std::vector<ClassEntry> ServerModule::ClassEntries(const std::string& command) {
    char version[16];
    std::snprintf(version, sizeof version, "%d.%d", guids::TarvoMajorVersion, guids::TarvoMinorVersion);
    std::vector<ClassEntry> entries;
    for (const auto& cls : guids::TarvoClasses) {
        entries.push_back({std::string(cls.clsid), std::string(cls.progId), std::string(cls.description),
                           command, "Apartment", version, std::string(guids::LIBID_Tarvo)});
    }
    return entries;
}

bool ServerModule::RegisterIn(ClassRegistry& registry, const std::string& executable, std::string* why) {
    auto command = ClassRegistry::ServerCommand(executable);
    if (!command) {
        Trace(1, "TarvoServer", "cannot register, executable path = %s", executable.c_str());
        if (why != nullptr) {
            *why = "cannot register: the executable path cannot be written as a start command: " + executable;
        }
        return false;
    }
    bool ok = true;
    for (const ClassEntry& entry : ClassEntries(*command)) {
        std::string error;
        if (!registry.Register(entry, &error)) {
            Trace(1, "TarvoServer", "cannot register %s: %s", entry.progId.c_str(), error.c_str());
            if (why != nullptr && ok) {
                *why = "cannot register " + entry.progId + " in " + registry.Directory() + ": " + error;
            }
            ok = false;
        }
    }
    return ok;
}

bool ServerModule::Register(std::string* why) {
    ClassRegistry registry;
    return RegisterIn(registry, ExecutablePath(), why);
}

bool ServerModule::Unregister(std::string* why) {
    ClassRegistry registry;
    bool ok = true;
    for (const auto& cls : guids::TarvoClasses) {
        std::string error;
        if (!registry.Unregister(std::string(cls.clsid), std::string(cls.progId), &error)) {
            Trace(1, "TarvoServer", "cannot unregister %s: %s", std::string(cls.progId).c_str(),
                  error.c_str());
            if (why != nullptr && ok) {
                *why = "cannot unregister " + std::string(cls.progId) + ": " + error;
            }
            ok = false;
        }
    }
    return ok;
}

void ServerModule::Lock() {
    ++m_count;
}

void ServerModule::Unlock() {
    if (--m_count > 0) {
        return;
    }
    if (m_switches.automation && m_quit && m_quit->isWaiting()) {
        m_quit->fulfill();
    }
    if (m_idle && m_idle->isWaiting()) {
        m_idle->fulfill();
    }
}

bool ServerModule::TakeInstrumentActivation() {
    if (m_instrumentTaken) {
        return false;
    }
    m_instrumentTaken = true;
    return true;
}

std::shared_ptr<link::IIoLoop> ServerModule::IoLoop() const {
    return m_io ? m_io->Inbox() : nullptr;
}

void ServerModule::Track(kj::Promise<void> work) {
    if (m_tasks) {
        m_tasks->add(kj::mv(work));
    }
}

kj::Promise<void> ServerModule::Drained() {
    if (m_count > 0) {
        auto idle = kj::newPromiseAndFulfiller<void>();
        m_idle = kj::mv(idle.fulfiller);
        return idle.promise.then([this] { return Drained(); });
    }
    if (m_tasks->isEmpty()) {
        return kj::READY_NOW;
    }
    // Finished work may release the last reference to an object, whose destructor tracks its own
    // clean-up: look again.
    return m_tasks->onEmpty().then([this] { return Drained(); });
}

bool ServerModule::Run() {
    const char* fdText = std::getenv(broker::kBrokerFdVariable);
    char* end = nullptr;
    const long fd = fdText != nullptr ? std::strtol(fdText, &end, 10) : -1;
    struct stat st {};
    if (fdText == nullptr || *end != '\0' || fd < 0 || fd > INT_MAX ||
        ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        Trace(1, "TarvoServer", "no client connection");
        return false;
    }
    ::unsetenv(broker::kBrokerFdVariable);

    auto io = kj::setupAsyncIo();
    m_mainExecutor = kj::getCurrentThreadExecutor().addRef();
    m_timer = &io.provider->getTimer();
    m_io = std::make_unique<link::LoopIo>(io.unixEventPort, *m_timer);
    m_link = std::make_unique<broker::LoopThread>("tarvo-link");
    m_taskErrors = kj::heap<IgnoreErrors>();
    m_tasks = kj::heap<kj::TaskSet>(*m_taskErrors);
    bool clientGone = false;
    {
        auto stream = io.lowLevelProvider->wrapSocketFd(static_cast<int>(fd),
                                                        kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER,
                                          broker::ReaderLimits());
        auto rpcSystem = capnp::makeRpcServer(network, kj::heap<ClassFactoryImpl>());
        rpcSystem.setFlowLimit(broker::kFlowLimitWords);

        auto quit = kj::newPromiseAndFulfiller<void>();
        m_quit = kj::mv(quit.fulfiller);
        // A broken client connection ends the server too: a crashed client leaves no orphans.
        clientGone = quit.promise.then([] { return false; })
                         .exclusiveJoin(network.onDisconnect().then([] { return true; }))
                         .wait(io.waitScope);
        // Dropping the RPC system releases what the client still held.
    }
    // Dropping the RPC system released what the client held, but objects that work in flight still
    // holds go later, and each one hands its link clean-up (closing channels and the connection) to
    // the link thread. The link thread and the event loop may only go once all of that has run: a
    // clean-up dropped unrun would destroy a connection on this thread while the link and the
    // engine's threads still use it, and an object released by the loop's own end would call into a
    // link thread that is gone. So wait for every object and its clean-up, within reason. After the
    // client's death nobody waits for the clean-up, and the link thread may be inside a read of up to
    // minutes (or without end): the process then ends within a second and the closed descriptors
    // disconnect the instrument.
    const auto budget = clientGone ? 900 * kj::MILLISECONDS : 10 * kj::SECONDS;
    const bool done =
        Drained()
            .then([] { return true; })
            .exclusiveJoin(io.provider->getTimer().afterDelay(budget).then([] { return false; }))
            .wait(io.waitScope);
    if (!done) {
        // Tearing down under running link work would race with it; ending the process is what is left.
        Trace(1, "TarvoServer", "%s (objects left %ld, work pending %d)",
              clientGone ? "client gone while a link operation runs, ending at once"
                         : "link clean-up did not finish in time, ending at once",
              m_count, m_tasks->isEmpty() ? 0 : 1);
        std::fflush(nullptr);
        ::_exit(0);
    }
    m_tasks = nullptr;
    m_tail = kj::READY_NOW;
    m_link.reset();
    // After the link thread: no connection can be handed to the loop any more.
    m_io.reset();
    m_quit = nullptr;
    m_idle = nullptr;
    m_timer = nullptr;
    return true;
}

} // namespace tarvo::server
