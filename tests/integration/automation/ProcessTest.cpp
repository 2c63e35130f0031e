// Server processes: one per instrument object, ending with the last object or the client, failing
// calls cleanly when gone; registration and the command-line switches; untrusted messages.

#include "Rig.hpp"
#include "automation/Broker.hpp"
#include "automation/ClassRegistry.hpp"
#include "automation/Guids.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace tarvo::test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command; what it printed, and its wait status in `status`.
std::string ShellOutput(const std::string& command, int& status) {
    // The pipe is read to its end before pclose, which waits for the shell. If popen fails the
    // status stays -1, which WIFEXITED does not take for a normal exit, so callers that check it
    // fail.
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[1024];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
        out += buf;
    }
    status = pipe != nullptr ? ::pclose(pipe) : -1;
    return out;
}

// The names of a process's threads, one per thread.
std::vector<std::string> ThreadNames(int pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    // A process that is already gone has no task directory and gives an empty list, not an error.
    if (tasks == nullptr) {
        return names;
    }
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        // A thread may end between the listing and this read; ReadFile then gives an empty string,
        // which matches none of the names looked for.
        std::string name = ReadFile(dir + "/" + e->d_name + "/comm");
        // The kernel ends the name with a newline, which would spoil the comparison with plain
        // names such as "tarvo-rpc".
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

class ProcessTest : public LabSuite<> {
protected:
    // ckNewInstance asks Connect for an object of its own, and with it a server process. Connect
    // throws EOleSysError on failure, so a returned instrument is connected to its server but not
    // yet to a device. Destroying the pointer lets go of the object.
    static std::unique_ptr<TTarvoInstrument> NewInstrument() {
        auto instrument = std::make_unique<TTarvoInstrument>();
        instrument->ConnectKind = ckNewInstance;
        instrument->Connect();
        return instrument;
    }
};

TEST_F(ProcessTest, EveryInstrumentObjectHasItsOwnServerProcessThatEndsWithItsLastObject) {
    auto first = NewInstrument();
    auto second = NewInstrument();
    const int pid1 = first->DefaultInterface()->ServerProcessId();
    const int pid2 = second->DefaultInterface()->ServerProcessId();
    EXPECT_GT(pid1, 0);
    EXPECT_GT(pid2, 0);
    EXPECT_NE(pid1, pid2);
    // Servers are direct children of the process that created the object, so both pids must show
    // up among our own children.
    auto servers = ServerChildren(::getpid());
    EXPECT_NE(std::find(servers.begin(), servers.end(), pid1), servers.end());
    EXPECT_NE(std::find(servers.begin(), servers.end(), pid2), servers.end());

    // A module object keeps the process alive after the instrument component lets go.
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(first->Connect("127.0.0.2", ok), S_OK);
    ASSERT_TRUE(ok);
    ITarvoModulePtr module;
    first->GetModule(0, module);
    ASSERT_TRUE(module);
    first.reset();
    // Destroying the instrument object closed its connection; the module object still answers (empty).
    EXPECT_TRUE(WaitFor([&] {
        // Starts out non-empty, so that a call which leaves the argument alone cannot pass for one
        // that answered with an empty name.
        std::string name = "x";
        return module->get_Name(name) == S_OK && name.empty();
    }));
    EXPECT_FALSE(ProcessGone(pid1));
    // The module was the last object in the first server, so only that process may end now; the
    // second one must outlive it until its own instrument goes.
    module.reset();
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid1); }));
    EXPECT_FALSE(ProcessGone(pid2));
    second.reset();
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid2); }));
}

TEST_F(ProcessTest, TheServerTracesToTheApplicationDirectoryAndTracesItsShutDown) {
    auto instrument = NewInstrument();
    std::string file;
    std::int32_t level = 0;
    instrument->get_TraceFile(file);
    instrument->get_TraceLevel(level);
    EXPECT_EQ(file, std::string(std::getenv("MLIFT_HOME")) + "/Tarvo.log");
    EXPECT_EQ(level, 1);
    const std::string mine = Rig::Root() + "/shutdown-" + std::to_string(::getpid()) + ".log";
    instrument->set_TraceFile(mine);
    // The line looked for below is written at level 3, while the server starts at level 1 as
    // checked above, so without this the shut down would leave no trace.
    instrument->set_TraceLevel(3);
    // The pid has to be fetched while the object lives; after the reset there is no interface left
    // to ask.
    const int pid = instrument->DefaultInterface()->ServerProcessId();
    instrument.reset();
    // Reading waits for the end of the process, because the line is among the last things it
    // writes.
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    std::ifstream in(mine);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(", 3, Info, TarvoServer, shut down"), std::string::npos) << text;
}

TEST_F(ProcessTest, AKilledServerIsNoticedAtOnceAndFailsTheNextCallWithAnHresult) {
    auto instrument = NewInstrument();
    std::atomic<int> lost{0};
    // The sum tells the outcomes apart: one teTimeout gives 1, a repeated one gives 2, and another
    // code adds 100, so the check for exactly 1 covers both the kind and the number of reports. It
    // is atomic because the handler may run on another thread than the polling.
    instrument->OnError = [&](TTarvoInstrument*, TarvoError code) { lost += code == teTimeout ? 1 : 100; };
    const int pid = instrument->DefaultInterface()->ServerProcessId();
    // SIGKILL cannot be caught, so the server has no chance to say goodbye and the client can
    // learn of its end only from the connection.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    // Without any call: the broken connection reads as a lost connection, reported once.
    EXPECT_TRUE(WaitFor([&] { return lost.load() != 0; }));
    EXPECT_EQ(lost.load(), 1);
    try {
        std::int32_t n = 0;
        instrument->get_NumModules(n);
        FAIL() << "a call to a dead server succeeded";
    } catch (const EOleSysError& e) {
        EXPECT_TRUE(FAILED(e.ErrorCode));
    }
    // Releasing what is left does not hang or throw.
    EXPECT_NO_THROW(instrument.reset());
}

TEST_F(ProcessTest, AKilledClientTakesItsServersWithIt) {
    pid_t client = -1;
    const std::string tool = BinDir() + "/tarvo";
    // posix_spawn wants an array of non-const pointers closed by a null pointer. The casts are
    // harmless because the strings are not written to.
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("127.0.0.2"),
                            const_cast<char*>("watch"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the tool's standard output to /dev/null, to keep its watching out of the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&client, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::vector<pid_t> servers;
    // posix_spawn returns before the tool has started its server. Killing the client any earlier
    // would leave no server to observe, and servers[0] below needs a non-empty list.
    ASSERT_TRUE(WaitFor([&] {
        servers = ServerChildren(client);
        return !servers.empty();
    }));
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    // Reaps the killed client, which is our child and would otherwise stay behind as a zombie. Its
    // server is not our child and is only watched by pid.
    int status = 0;
    ::waitpid(client, &status, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(servers[0]); }));
}

TEST_F(ProcessTest, AKilledClientEndsItsServerAlsoWhileALinkReadIsWaiting) {
    // The loader unit takes data without answering: the server's read waits its full minute.
    const std::string trace = Rig::Root() + "/killed-client-" + std::to_string(::getpid()) + ".log";
    pid_t client = -1;
    const std::string tool = BinDir() + "/tarvo";
    std::vector<std::string> args{tool, "--trace", trace, "--trace-level", "3",    "127.0.0.2", "send",
                                  "0",  "LD",      "x",   "--timeout",     "60000"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change until the spawn is done.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&client, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::vector<pid_t> servers;
    // A server process alone is not enough here: the trace must also show that unit LD was opened,
    // since only then is the send on its way to the read that is meant to be waiting.
    ASSERT_TRUE(WaitFor([&] {
        servers = ServerChildren(client);
        return !servers.empty() && ReadFile(trace).find("opened cu, cu = LD") != std::string::npos;
    })) << ReadFile(trace);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the write is out, the read waits
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    int status = 0;
    ::waitpid(client, &status, 0);
    // Far less than the read's minute; the bound only keeps a loaded machine from failing the test.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(servers[0]); }, 10));
}

TEST_F(ProcessTest, AConnectedServerCarriesItsLinkTrafficOnItsLoopWithoutReaderWriterOpenOrEventThread) {
    auto instrument = NewInstrument();
    // Guards the list of errors, which the handler fills while the test polls its size.
    std::mutex lock;
    std::vector<int> errors;
    instrument->OnError = [&](TTarvoInstrument*, TarvoError code) {
        std::lock_guard<std::mutex> guard(lock);
        errors.push_back(code);
    };
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(instrument->Connect("127.0.0.2", ok), S_OK);
    ASSERT_TRUE(ok); // the directory's replies came in through the loop
    ITarvoModulePtr module;
    instrument->GetModule(0, module);
    ASSERT_TRUE(module);
    const int pid = instrument->DefaultInterface()->ServerProcessId();
    // Reads the thread list anew at each call, so the same lambda serves for the state right after
    // connecting and for the polling after the events.
    auto count = [pid](const char* name) {
        const auto names = ThreadNames(pid);
        return std::count(names.begin(), names.end(), name);
    };
    EXPECT_EQ(count("tarvo-event"), 0);
    EXPECT_EQ(count("tarvo-read"), 0);
    EXPECT_EQ(count("tarvo-write"), 0);
    EXPECT_EQ(count("tarvo-open"), 0);

    // Events still reach the client, each once and in order, and what handled them is gone after.
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    ASSERT_TRUE(s_sim->ControlOk("lab event 4"));
    // The lock is taken per poll and released in between; held across the wait it would keep the
    // handler from adding the events waited for.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return errors.size() >= 2;
    }));
    EXPECT_TRUE(WaitFor([&] { return count("tarvo-event") == 0; }));
    std::lock_guard<std::mutex> guard(lock);
    // Comparing the whole list checks the number and the order together: a doubled, swapped or
    // extra event makes it differ.
    EXPECT_EQ(errors, (std::vector<int>{teEventOverflow, teNoBuffers}));
}

// The client's connections to its servers are shared out over a few RPC threads: instruments alive at
// once get threads of their own, so that their calls do not queue behind one thread, and however many
// come and go there are never more threads than cores (at most eight).
TEST_F(ProcessTest, ConnectionsAtOnceGetRpcThreadsOfTheirOwnUpToOnePerCore) {
    // Counts in this process, not in a server: these threads belong to the client side of the
    // connections.
    auto rpcThreads = [] {
        const auto names = ThreadNames(::getpid());
        return static_cast<int>(std::count(names.begin(), names.end(), "tarvo-rpc"));
    };
    // hardware_concurrency may return 0 when the number is unknown; the maximum with 1 keeps the
    // limit usable.
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    const int limit = std::min(cores, 8);
    std::vector<std::unique_ptr<TTarvoInstrument>> atOnce;
    for (int i = 0; i < 3; ++i) {
        atOnce.push_back(NewInstrument());
    }
    // With 8 cores three instruments need at least 3 threads, with 2 cores only 2. It is a lower
    // bound because threads from earlier connections may still be there.
    EXPECT_GE(rpcThreads(), std::min(3, limit));
    for (auto& instrument : atOnce) {
        std::int32_t count = -1;
        EXPECT_EQ(instrument->get_NumModules(count), S_OK);
        EXPECT_EQ(count, 0);
    }
    atOnce.clear();
    // Opens two connections more than the limit and drops the oldest at each second step. With a
    // limit of 8 that makes 10 connections, 5 of them dropped and 5 left to be called below.
    for (int i = 0; i < limit + 2; ++i) {
        atOnce.push_back(NewInstrument());
        if (i % 2 == 1) {
            atOnce.erase(atOnce.begin());
        }
    }
    EXPECT_LE(rpcThreads(), limit);
    for (auto& instrument : atOnce) {
        std::int32_t count = -1;
        EXPECT_EQ(instrument->get_NumModules(count), S_OK) << "a connection on a shared thread answers";
    }
}

TEST_F(ProcessTest, AnUnregisteredClassFailsLikeAnUnregisteredComClass) {
    // A copy, because the pointer from getenv need not survive the setenv that follows. The
    // variable must be set at this point, as a string cannot be made from a null pointer.
    const std::string saved = std::getenv("TARVO_REGISTRY_DIR");
    ::setenv("TARVO_REGISTRY_DIR", (Rig::Root() + "/empty-registry").c_str(), 1);
    TTarvoInstrument instrument;
    try {
        instrument.Connect();
        FAIL() << "created an object of an unregistered class";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, REGDB_E_CLASSNOTREG);
    }
    ::setenv("TARVO_REGISTRY_DIR", saved.c_str(), 1);
    // A failed creation must leave the component without an interface, not with a half-made one.
    EXPECT_FALSE(instrument.DefaultInterface());
}

TEST_F(ProcessTest, ARegistryOthersCanWriteIsNotTrusted) {
    const std::string dir = Rig::Root() + "/shared-registry";
    ClassRegistry registry(dir);
    ClassEntry entry{std::string(guids::CLSID_TarvoInstrument),
                     "Tarvo.TarvoInstrument",
                     "Tarvo Instrument",
                     Rig::ServerPath() + " /Automation",
                     "Apartment",
                     "1.0",
                     std::string(guids::LIBID_Tarvo)};
    ASSERT_TRUE(registry.Register(entry));
    // Shows that the entry can be found while the permissions are still strict, so the refusal
    // below can only come from the changed mode.
    ASSERT_TRUE(registry.Lookup("Tarvo.TarvoInstrument").has_value());
    // Opening the CLSID directory alone is enough to have the lookup refused; the registry's top
    // directory and the entry itself stay as they were.
    ASSERT_EQ(::chmod((dir + "/CLSID").c_str(), 0777), 0);
    std::string error;
    EXPECT_FALSE(registry.Lookup(std::string(guids::CLSID_TarvoInstrument), &error).has_value());
    EXPECT_NE(error.find("writable by other users"), std::string::npos) << error;
    broker::ActivatedServer server;
    const std::string saved = std::getenv("TARVO_REGISTRY_DIR");
    ::setenv("TARVO_REGISTRY_DIR", dir.c_str(), 1);
    // To the caller a refused registry looks the same as a missing class; the reason is given only
    // in the error text of Lookup.
    EXPECT_EQ(broker::Activate(std::string(guids::CLSID_TarvoInstrument), server), REGDB_E_CLASSNOTREG);
    ::setenv("TARVO_REGISTRY_DIR", saved.c_str(), 1);
}

struct SwitchCase {
    // Becomes part of a directory name and of the test name, so it must be unique and made of
    // letters and digits.
    const char* name;
    std::vector<std::string> args;
    // Whether the classes are registered before the switches run. Cases that expect no change in a
    // filled registry need this, as do those that unregister.
    bool registeredBefore;
    bool registeredAfter;
    int exitCode;
    const char* says; // on standard output or error
};

class SwitchTest : public ProcessTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, RegistrationSwitchesActAndEndAtOnce) {
    const SwitchCase& c = GetParam();
    const std::string dir = Rig::Root() + "/switch-registry-" + c.name;
    if (c.registeredBefore) {
        // Start registered, so that unregistering shows.
        ASSERT_EQ(RunProgram({"/usr/bin/env", "TARVO_REGISTRY_DIR=" + dir, Rig::ServerPath(), "-regserver"}),
                  0);
    }
    // The assignment in front of the command holds for that command alone. Single quotes keep each
    // argument whole for the shell, so no argument may contain one itself.
    std::string command = "TARVO_REGISTRY_DIR='" + dir + "' '" + Rig::ServerPath() + "'";
    for (const auto& arg : c.args) {
        command += " '" + arg + "'";
    }
    int status = -1;
    const std::string out = ShellOutput(command + " 2>&1", status);
    // The exit code means something only after a normal exit; a server killed by a signal has to
    // stop the case here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    ClassRegistry registry(dir);
    // All classes are checked, not just the instrument, so a switch that registers or removes only
    // some of them fails.
    for (const auto& cls : guids::TarvoClasses) {
        EXPECT_EQ(registry.Lookup(std::string(cls.progId)).has_value(), c.registeredAfter) << cls.progId;
    }
}

// The last argument makes the test names from the name field; googletest wants them unique and
// without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SwitchTest,
    ::testing::Values(SwitchCase{"SlashMixedCase", {"/RegServer"}, false, true, 0, ""},
                      SwitchCase{"MinusUnregister", {"-UNREGSERVER"}, true, false, 0, ""},
                      SwitchCase{"AnywhereOnTheLine", {"-embedding", "/unRegServer"}, true, false, 0, ""},
                      // Started by hand with /Automation but without a client.
                      SwitchCase{"AutomationWithoutClient", {"/Automation"}, true, true, 0, ""},
                      // Only /RegServer writes the registry, and only what was asked for is done.
                      SwitchCase{"HelpRegistersNothing", {"--help"}, false, false, 0, "usage: TarvoServer"},
                      SwitchCase{"VersionRegistersNothing", {"--version"}, false, false, 0, "TarvoServer 2."},
                      SwitchCase{"NoSwitchRegistersNothing", {}, false, false, 64, "usage: TarvoServer"},
                      SwitchCase{"UnknownOptionRegistersNothing",
                                 {"--bogus"},
                                 false,
                                 false,
                                 64,
                                 "TarvoServer: unknown argument \"--bogus\"\nusage: TarvoServer"},
                      SwitchCase{"UnknownWordUnregistersNothing",
                                 {"x", "/unRegServer"},
                                 true,
                                 true,
                                 64,
                                 "unknown argument \"x\""}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ProcessTest, RegistrationQuotesAPathWithBlanks) {
    const auto command = ClassRegistry::ServerCommand("/opt/lab tools/TarvoServer");
    // ServerCommand gives an optional, which must hold a value before it is dereferenced below.
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, "\"/opt/lab tools/TarvoServer\" /Automation");
    // Splitting must undo the quoting: the blank inside the quotes stays in the path, the one
    // after them separates the switch.
    EXPECT_EQ(ClassRegistry::SplitCommand(*command),
              (std::vector<std::string>{"/opt/lab tools/TarvoServer", "/Automation"}));
    // A quote inside the path would end the quoted part early, so no command is made for such a
    // path at all.
    EXPECT_FALSE(ClassRegistry::ServerCommand("/opt/evil\"/TarvoServer"));
}

TEST_F(ProcessTest, AServerInAFolderWithBlanksStillStarts) {
    const std::string folder = Rig::Root() + "/lab tools";
    ::mkdir(folder.c_str(), 0755);
    const std::string copy = folder + "/TarvoServer";
    ASSERT_EQ(RunProgram({"/bin/cp", Rig::ServerPath(), copy}), 0);
    const std::string dir = Rig::Root() + "/blank-registry";
    const std::string saved = std::getenv("TARVO_REGISTRY_DIR");
    ::setenv("TARVO_REGISTRY_DIR", dir.c_str(), 1);
    // The copy registers itself, so the entry names the path with the blank in it, and the Connect
    // below has to start exactly that file.
    ASSERT_EQ(RunProgram({copy, "/RegServer"}), 0);
    {
        TTarvoInstrument instrument;
        EXPECT_NO_THROW(instrument.Connect());
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_TRUE(instrument.DefaultInterface());
        EXPECT_EQ(instrument.Connect("127.0.0.2", ok), S_OK);
        EXPECT_TRUE(ok);
    }
    ::setenv("TARVO_REGISTRY_DIR", saved.c_str(), 1);
}

TEST_F(ProcessTest, RegistrationFromAPlaceClientsRefuseSaysSoAtOnce) {
    const std::string folder = Rig::Root() + "/open-to-all";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir has its mode cut by the umask; chmod sets the bits as given, so the directory is
    // surely open to others.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string copy = folder + "/TarvoServer";
    ASSERT_EQ(RunProgram({"/bin/cp", Rig::ServerPath(), copy}), 0);
    const std::string command =
        "TARVO_REGISTRY_DIR='" + Rig::Root() + "/open-registry' '" + copy + "' /RegServer 2>&1";
    int status = -1;
    const std::string out = ShellOutput(command, status);
    // The refusal to come is only a warning: registration itself is done and the exit code stays
    // 0, so callers that look at the code alone see success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(out.find("TarvoServer: registered, but clients will refuse to start it: " + copy +
                       ": not a trustworthy executable: " + folder +
                       ": a directory writable by group or others"),
              std::string::npos)
        << out;
}

// A peer that sends garbage ends its connection; the server ends cleanly instead of crashing.
TEST_F(ProcessTest, GarbageFromTheClientEndsTheServerCleanly) {
    // Activate fills in the pid and the descriptor of the connection; from then on the case must
    // reap the one and close the other itself.
    broker::ActivatedServer server;
    ASSERT_EQ(broker::Activate("Tarvo.TarvoInstrument", server), S_OK);
    // A segment table announcing a huge message, then noise.
    const unsigned char garbage[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(::write(server.fd, garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
    int status = 0;
    // WNOHANG makes waitpid return 0 while the server still runs, so a server that hangs fails the
    // wait and does not block the test. The descriptor is still open here, which leaves the
    // garbage, not a closed connection, as the reason for ending.
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(server.pid, &status, WNOHANG) == server.pid; }));
    EXPECT_TRUE(WIFEXITED(status)) << "server died of a signal";
    ::close(server.fd);
}

// A "server" that answers with garbage: the client's call fails with an HRESULT, nothing crashes.
TEST_F(ProcessTest, GarbageFromTheServerFailsTheCreation) {
    const std::string script = Rig::Root() + "/garbage-server";
    {
        // The inner block closes the stream, so the script is complete on disk before it is made
        // executable and started.
        std::ofstream out(script);
        // Writes to descriptor 3, where a started server finds its connection to the client. The
        // sleep keeps the process and its end of the connection there for a while after the
        // garbage.
        out << "#!/bin/sh\nprintf '\\000\\000\\000\\000\\377\\377\\377\\177garbage' >&3\nsleep 2\n";
    }
    ::chmod(script.c_str(), 0700);
    const std::string dir = Rig::Root() + "/garbage-registry";
    ClassRegistry registry(dir);
    ClassEntry entry{std::string(guids::CLSID_TarvoInstrument),
                     "Tarvo.TarvoInstrument",
                     "Tarvo Instrument",
                     script + " /Automation",
                     "Apartment",
                     "1.0",
                     std::string(guids::LIBID_Tarvo)};
    ASSERT_TRUE(registry.Register(entry));
    const std::string saved = std::getenv("TARVO_REGISTRY_DIR");
    ::setenv("TARVO_REGISTRY_DIR", dir.c_str(), 1);
    TTarvoInstrument instrument;
    try {
        instrument.Connect();
        FAIL() << "a garbage server made an object";
    } catch (const EOleSysError& e) {
        EXPECT_TRUE(FAILED(e.ErrorCode));
    }
    ::setenv("TARVO_REGISTRY_DIR", saved.c_str(), 1);
}

// Registers `executable` as the instrument class in a registry of its own and makes that registry
// the one of this process until the object goes.
class ScopedRegistry {
public:
    // The old value is read in the initializer list, before the body replaces it. The executable
    // goes into the command without quotes, so its path must be free of blanks.
    ScopedRegistry(const std::string& name, const std::string& executable)
        : m_saved(std::getenv("TARVO_REGISTRY_DIR")), m_dir(Rig::Root() + "/" + name) {
        ClassRegistry registry(m_dir);
        ClassEntry entry{std::string(guids::CLSID_TarvoInstrument),
                         "Tarvo.TarvoInstrument",
                         "Tarvo Instrument",
                         executable + " /Automation",
                         "Apartment",
                         "1.0",
                         std::string(guids::LIBID_Tarvo)};
        // EXPECT and not ASSERT, because ASSERT returns from the function on failure, which
        // googletest does not allow in a constructor.
        EXPECT_TRUE(registry.Register(entry));
        ::setenv("TARVO_REGISTRY_DIR", m_dir.c_str(), 1);
    }
    // Runs also when an ASSERT or a skip leaves the test early, so the next case finds the old
    // registry again.
    ~ScopedRegistry() { ::setenv("TARVO_REGISTRY_DIR", m_saved.c_str(), 1); }

private:
    std::string m_saved;
    std::string m_dir;
};

// The name may contain a directory, as in "place-Private/server", which must exist by then. The
// mode is set with chmod after writing, so the umask does not change it.
std::string WriteScript(const std::string& name, const std::string& body, mode_t mode) {
    const std::string script = Rig::Root() + "/" + name;
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(script.c_str(), mode);
    return script;
}

TEST_F(ProcessTest, AServerThatNeverAnswersFailsTheCreationAfterABoundedWait) {
    // Two seconds stand in for the full wait, which the case would otherwise sit out.
    const testproc::ScopedEnv wait(broker::kActivationTimeoutVariable, "2");
    // With exec the sleep takes the place of the shell, so the started process is itself the
    // silent one and leaves no child of its own.
    const std::string script = WriteScript("silent-server", "exec sleep 600", 0700);
    ScopedRegistry registry("silent-registry", script);
    TTarvoInstrument instrument;
    try {
        instrument.Connect();
        FAIL() << "a silent server made an object";
    } catch (const EOleSysError& e) {
        // The error differs from that of an unregistered class: here the class was found and its
        // program started, but no object came of it.
        EXPECT_EQ(e.ErrorCode, CO_E_SERVER_EXEC_FAILURE);
        EXPECT_NE(std::string(e.what()).find("did not answer within 2 s"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(instrument.DefaultInterface());
}

class UntrustedExecutableTest : public ProcessTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UntrustedExecutableTest, IsNotStarted) {
    const std::string kind = GetParam();
    // The script does nothing but create this file, so its absence after the activation shows that
    // the script never ran.
    const std::string marker = Rig::Root() + "/started-" + kind;
    const std::string script = WriteScript("server-" + kind, "touch '" + marker + "'", 0700);
    // Each kind breaks one condition alone: 0770 adds rights for the group, 0707 for others, and
    // the last kind changes the owner but keeps 0700.
    if (kind == "group-writable") {
        ASSERT_EQ(::chmod(script.c_str(), 0770), 0);
    } else if (kind == "others-writable") {
        ASSERT_EQ(::chmod(script.c_str(), 0707), 0);
    } else if (::geteuid() != 0 || ::chown(script.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    ScopedRegistry registry("registry-" + kind, script);
    broker::ActivatedServer server;
    std::string error;
    EXPECT_EQ(broker::Activate("Tarvo.TarvoInstrument", server, &error), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_NE(error.find("not a trustworthy executable"), std::string::npos) << error;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UntrustedExecutableTest,
                         ::testing::Values("group-writable", "others-writable", "other-owner"),
                         [](const auto& param) {
                             std::string name = param.param;
                             // Test names may not contain a hyphen, so "group-writable" becomes
                             // "groupwritable".
                             std::erase(name, '-');
                             return name;
                         });

// Where the executable lies decides as much as the file itself: whoever may replace an entry of a
// directory on its way could have their own program started with our rights.
struct PlaceCase {
    const char* name;
    mode_t mode;            // of the directory that holds the executable
    bool otherOwner;        // that directory belongs to another user
    bool throughLink;       // registered as a link in a private directory that points there
    // The end of the expected error text, after the name of the offending directory.
    const char* refusedFor; // nullptr: started
};

class ExecutablePlaceTest : public ProcessTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ExecutablePlaceTest, DecidesWhetherItIsStarted) {
    const PlaceCase& c = GetParam();
    const std::string dir = Rig::Root() + "/place-" + c.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Lies beside the directory and not in it, so the mode and owner under test have no effect on
    // creating it.
    const std::string marker = dir + "-started";
    const std::string script =
        WriteScript("place-" + std::string(c.name) + "/server", "touch '" + marker + "'", 0700);
    // Set after the script was written and without the cut of the umask, which also lets the
    // sticky bit of 01777 through.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // Only the directory changes hands; the script keeps its owner and mode, so a refusal must
    // come from the place.
    if (c.otherOwner && (::geteuid() != 0 || ::chown(dir.c_str(), 65534, 65534) != 0)) {
        GTEST_SKIP() << "only root can give a directory to another user";
    }
    std::string registered = script;
    if (c.throughLink) {
        const std::string links = Rig::Root() + "/links-" + c.name;
        ASSERT_EQ(::mkdir(links.c_str(), 0755), 0);
        // The registry gets the link's path while the script stays in the directory under test, so
        // the check has to follow the link to find the place that counts.
        registered = links + "/server";
        ASSERT_EQ(::symlink(script.c_str(), registered.c_str()), 0);
    }
    ScopedRegistry registry(std::string("registry-place-") + c.name, registered);
    broker::ActivatedServer server;
    std::string error;
    // The script never sends anything, yet the started cases expect S_OK: Activate reports that
    // the program was started and does not wait for an answer.
    const HRESULT hr = broker::Activate("Tarvo.TarvoInstrument", server, &error);
    if (c.refusedFor == nullptr) {
        ASSERT_EQ(hr, S_OK) << error;
        ::close(server.fd);
        int status = 0;
        // Waits for the script to end before looking for the marker; checking right after the
        // start could come too early.
        ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
        EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the server did not run";
        return;
    }
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    // The text names the registered path first and then the directory at fault. For
    // LinkIntoAnOpenOne these differ: the path is the link under "links-LinkIntoAnOpenOne", the
    // directory is "place-LinkIntoAnOpenOne", where the link leads.
    EXPECT_NE(error.find(registered + ": not a trustworthy executable: " + dir + ": " + c.refusedFor),
              std::string::npos)
        << error;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ExecutablePlaceTest,
    ::testing::Values(
        PlaceCase{"Private", 0755, false, false, nullptr},
        // Like /tmp: others add entries there but cannot rename or remove ours.
        PlaceCase{"Sticky", 01777, false, false, nullptr},
        PlaceCase{"OpenToAll", 0777, false, false, "a directory writable by group or others"},
        PlaceCase{"GroupWritable", 0770, false, false, "a directory writable by group or others"},
        PlaceCase{"OtherUsers", 0755, true, false, "owned by another user"},
        PlaceCase{"LinkIntoAPrivateOne", 0755, false, true, nullptr},
        PlaceCase{"LinkIntoAnOpenOne", 0777, false, true, "a directory writable by group or others"}),
    [](const auto& place) { return std::string(place.param.name); });

TEST_F(ProcessTest, WhatStartsIsTheFileThatWasCheckedNotWhatItsPathNamesLater) {
    const std::string ran = Rig::Root() + "/checked-ran";
    const std::string swapped = Rig::Root() + "/swapped-ran";
    const std::string path = WriteScript("checked-server", "touch '" + ran + "'", 0700);
    std::string error;
    // The descriptor stays bound to the file that passed the check, whatever happens to its path.
    // The case owns it and closes it after the start.
    const int fd = broker::OpenTrustedExecutable(path, &error);
    ASSERT_GE(fd, 0) << error;
    // Another file takes the checked one's place between the check and the start.
    const std::string other = WriteScript("swapped-server", "touch '" + swapped + "'", 0700);
    // rename swaps the directory entry in one step. The checked file loses its name but lives on
    // as long as the descriptor is open.
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    broker::ActivatedServer server;
    // The path goes along only as the first argument; by now it names the other script, so a start
    // by path would leave the wrong marker.
    ASSERT_EQ(broker::StartServer(fd, {path, "/Automation"}, server, &error), S_OK) << error;
    ::close(fd);
    ::close(server.fd);
    int status = 0;
    ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
    EXPECT_EQ(::access(ran.c_str(), F_OK), 0) << "the checked file did not run";
    EXPECT_NE(::access(swapped.c_str(), F_OK), 0) << "the file swapped in ran";
}

TEST_F(ProcessTest, OnlyTheBrokersDescriptorReachesTheServer) {
    // A descriptor of the client without close-on-exec, as a library might leave one.
    const std::string file = Rig::Root() + "/client-secret";
    // Opened without O_CLOEXEC, so it would pass through fork and exec into the server if the
    // broker did nothing about it. It must be open before the instrument is created.
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    auto instrument = NewInstrument();
    const int pid = instrument->DefaultInterface()->ServerProcessId();
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> leaked;
    while (dirent* e = ::readdir(dir)) {
        // readlink adds no terminating zero; the cleared buffer and the one byte held back provide
        // it.
        char target[4096] = {};
        const std::string link = fdDir + "/" + e->d_name;
        // The entries "." and ".." are no links, so readlink fails on them and they drop out here
        // without a test of their own.
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && file == target) {
            leaked.push_back(e->d_name);
        }
    }
    ::closedir(dir);
    ::close(fd);
    // The message is put together only when the check fails, and then the list has at least one
    // entry for front().
    EXPECT_TRUE(leaked.empty()) << "descriptor " << leaked.front() << " reached the server";
}

TEST_F(ProcessTest, RegistrationThatCannotWriteSaysWhyAndKeepsExitCodeZero) {
    const std::string blocker = Rig::Root() + "/not-a-directory";
    // The temporary stream is closed at the end of the statement, leaving a plain file where the
    // registry path needs a directory. This stops root as well, whom missing write permission
    // would not.
    std::ofstream(blocker) << "x";
    const std::string command =
        "TARVO_REGISTRY_DIR='" + blocker + "/registry' '" + Rig::ServerPath() + "' /RegServer 2>&1";
    int status = -1;
    const std::string out = ShellOutput(command, status);
    // Even a registration that failed ends with 0, so the text checked below is the only sign of
    // the failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(out.find("TarvoServer: cannot register Tarvo.TarvoInstrument in " + blocker + "/registry: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Not a directory"), std::string::npos) << out;
}

} // namespace
} // namespace tarvo::test
