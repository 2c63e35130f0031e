// The tarvo tool as a user runs it, against the simulated lab.

#include "Rig.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace tarvo::test {
namespace {

// Runs the built tarvo tool as a separate process and checks its exit code and its text. Most
// tests go through Run, which returns only when the tool has ended; the two watch tests spawn the
// tool themselves, because they must read its lines while it runs and act in between. The lab is
// shared by the tests of a suite, so a module removed from it is not put back for the next test.
class ToolTest : public LabSuite<> {
protected:
    static std::string Run(const std::string& args, int& code, const std::string& env = "") {
        return Rig::RunTool(args, code, env);
    }
};

TEST_F(ToolTest, ModulesAsJson) {
    int code = -1;
    const std::string out = Run("127.0.0.2 modules --json", code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    // The expected text stops after the slave field without closing the object, so fields that
    // follow it do not matter here.
    EXPECT_NE(
        out.find(
            R"({"index": 0, "id": "K7730A:DE10000001", "name": "K7730A", "serial": "DE10000001", "slave": false)"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            R"({"name": "LOOP", "readable": true, "writable": true, "inBufferSize": 4096, "outBufferSize": 4096})"),
        std::string::npos)
        << out;
}

TEST_F(ToolTest, SendPrintsTheReply) {
    int code = -1;
    const std::string out = Run("127.0.0.2 send K7730A IN 'REV?' --timeout 5000", code);
    EXPECT_EQ(code, 0) << out;
    // Run merges standard error into the output, so the exact comparison also shows that nothing
    // but the reply was printed.
    EXPECT_EQ(out, "RA 0 REV \"A.06.02\"\n");
}

TEST_F(ToolTest, DownloadWritesTheWholeFile) {
    const std::string file = Rig::Root() + "/payload.bin";
    {
        // The inner block closes the stream, and so flushes the file, before the tool opens it.
        std::ofstream out(file, std::ios::binary);
        // The cast keeps the low eight bits, so the content repeats every 256 bytes and includes
        // zero bytes and line ends. At 4096 bytes a payload the file needs more than one: two full
        // ones carry 8192 bytes and 1808 remain.
        for (int i = 0; i < 10000; ++i) {
            out.put(static_cast<char>(i));
        }
    }
    int code = -1;
    const std::string out = Run("127.0.0.2 download 0 LD " + file, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("downloaded 10000 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("payload 4096 bytes"), std::string::npos) << out;
}

// Only a regular file is downloaded; anything else is refused before a server starts (with no class
// registered, a tool that started one would end with 3), and a FIFO nobody writes to does not block.
TEST_F(ToolTest, DownloadRefusesWhatIsNotARegularFile) {
    const std::string fifo = Rig::Root() + "/download-fifo";
    // Nobody opens the other end of this FIFO, so a plain open for reading would block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {Rig::Root(), "a directory"}, {fifo, "a FIFO"}, {"/dev/null", "a character device"}};
    for (const auto& [path, kind] : cases) {
        int code = -1;
        // The last argument is put in front of the command, so timeout wraps the tool: one that
        // hangs is ended after 60 seconds and fails the check for 64 instead of stalling the
        // suite.
        const std::string out = Run("127.0.0.2 download 0 LD '" + path + "'", code,
                                    "TARVO_REGISTRY_DIR=" + Rig::Root() + "/no-registry timeout 60");
        EXPECT_EQ(code, 64) << path << "\n" << out;
        EXPECT_NE(out.find("tarvo: " + path + ": " + kind + ", not a regular file"), std::string::npos)
            << out;
    }
}

// What the instrument sends reaches the terminal with its control characters written out: the
// loop unit echoes a title sequence, a clear-screen sequence and a C1 control.
TEST_F(ToolTest, ControlCharactersFromTheInstrumentAreShownEscaped) {
    int code = -1;
    // The shell runs the printf and the double quotes keep its output one argument. The octal pair
    // 302 233 is the UTF-8 form of the single character U+009B, hence one escape for two bytes in
    // the expected text. printf turns the doubled backslash into one, which the tool prints
    // doubled again.
    const std::string text = R"sh("$(printf 'A\033]0;owned\007\033[2J\302\233B\\')")sh";
    const std::string out = Run("127.0.0.2 send K7730A LOOP " + text, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "A\\x1B]0;owned\\x07\\x1B[2J\\u009BB\\\\\n");
}

TEST_F(ToolTest, ConnectFailureNamesTheCauseAndTheConnectError) {
    int code = -1;
    const std::string out = Run("COMX modules", code);
    EXPECT_EQ(code, 2);
    // The cause in words, and the enumeration value for scripts.
    EXPECT_NE(out.find("cannot connect to COMX: host name COMX does not resolve (ceAddress, 2)"),
              std::string::npos)
        << out;
}

// Wrong arguments are refused before anything starts: with no class registered, a tool that
// started a server would end with 3 instead.
class ToolUsageTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolUsageTest, BadUsageExits64AndStartsNothing) {
    int code = -1;
    const std::string out = Run(GetParam(), code, "TARVO_REGISTRY_DIR=" + Rig::Root() + "/no-registry");
    EXPECT_EQ(code, 64) << out;
    EXPECT_NE(out.find("usage: tarvo"), std::string::npos) << out;
}

// Each string is a whole command line after the program name. Among them, -x stands where a text
// is due but without the double dash before it, 99999999999 is too large for 32 bits, two lines
// put an option before the address, and the last has no command at all.
INSTANTIATE_TEST_SUITE_P(CommandLines, ToolUsageTest,
                         ::testing::Values("127.0.0.2 frobnicate", "127.0.0.2 modules extra",
                                           "127.0.0.2 modules --bogus", "127.0.0.2 send K7730A IN",
                                           "127.0.0.2 send K7730A IN -x", "127.0.0.2 download 0 LD",
                                           "127.0.0.2 send 99999999999 IN x", "127.0.0.2 watch --seconds -1",
                                           "--timeout 2 127.0.0.2 modules",
                                           "--trace-level 5 127.0.0.2 modules", "127.0.0.2"));

// The counterpart of the tests that expect 64 with the same registry variable: a well-formed
// command gets as far as looking for the server and ends with 3.
TEST_F(ToolTest, NoServerIsThreeAndNamesTheReason) {
    int code = -1;
    const std::string out =
        Run("127.0.0.2 modules", code, "TARVO_REGISTRY_DIR=" + Rig::Root() + "/no-registry");
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find("REGDB_E_CLASSNOTREG"), std::string::npos) << out;
}

TEST_F(ToolTest, DoubleDashLetsATextBeginWithAMinus) {
    int code = -1;
    // The option stands before the double dash; what follows is taken as plain arguments, so -REV?
    // is the text to send.
    const std::string out = Run("127.0.0.2 send --timeout 5000 -- K7730A IN -REV?", code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_FALSE(out.empty());
}

TEST_F(ToolTest, HelpNamesTheJsonKeysAndExitCodes) {
    int code = -1;
    const std::string help = Run("127.0.0.2 modules --help", code);
    EXPECT_EQ(code, 0);
    for (const char* word : {"usage: tarvo ADDRESS modules", "\"inBufferSize\"", "\"slave\"", "exit codes"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word << "\n" << help;
    }
    // Help is also given when no address comes before the command.
    EXPECT_NE(Run("watch --help", code).find("exit codes: 0 watched"), std::string::npos);
}

TEST_F(ToolTest, WatchPrintsEventsAsTheyArrive) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string tool = BinDir() + "/tarvo";
    // The list must end with a null pointer, and it points into tool, which therefore has to
    // outlive the spawn. The 60 seconds limit how long the watch runs if an expected event never
    // comes.
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("127.0.0.2"),
                            const_cast<char*>("watch"),      const_cast<char*>("--seconds"),
                            const_cast<char*>("60"),         nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe; its standard error is left as
    // it is, so only regular output is compared below.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // Next the parent closes its own write end; while that stayed open, the reads below could
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[512];
    // Blocks until the tool reports that it is watching; only then is the lab changed, so that the
    // event is not raised too early.
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "watching events\n");
    ASSERT_TRUE(s_sim->ControlOk("lab remove K1311B:DE10000002"));
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "OnConfigChange crRemovedModule (1) K1311B:DE10000002\n");
    // An error event ends the watch with 1.
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "OnError teEventOverflow (2)\n");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The help gives 0 for a watch that ran its time, so 1 shows that the error event ended it.
    // The exit status is meaningful only if the tool was not killed by a signal, hence the first
    // check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::fclose(out);
}

TEST_F(ToolTest, WatchNoticesADeadServerAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string tool = BinDir() + "/tarvo";
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("127.0.0.2"),
                            const_cast<char*>("watch"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "watching events\n");
    // The server is looked up among the children of the tool, after the first line has shown that
    // the watch is running. Exactly one is required before its process id is used.
    const auto servers = ServerChildren(pid);
    ASSERT_EQ(servers.size(), 1u);
    // SIGKILL cannot be caught, so the server ends without telling its client, and the tool has to
    // notice the loss by itself.
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    // The loss of the server is reported in the same form as an error event from the lab, and it
    // too ends the watch with 1.
    EXPECT_STREQ(line, "OnError teTimeout (100)\n");
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::fclose(out);
}

} // namespace
} // namespace tarvo::test
