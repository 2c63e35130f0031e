// Message catalogue, free support functions, result codes and their texts, loader codes, Base64.

#include "SupportTestUtil.hpp"
#include "support/ZelBase64Coder.hpp"
#include "support/ZelFWAbout.hpp"
#include "support/ZelFWError.hpp"
#include "support/ZelFWLoadStatus.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWProxyResult.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

// Expected texts are read from the catalogue by id, so a test that uses this checks which message
// was chosen, and rewording a message does not break it.
std::string Msg(int id) {
    return std::string(ZelFWMessageText(id));
}

// Counts each '%' whose next character is not another '%', so "%s: %s" gives 2. The bound is
// written as i + 1 < size() because size() - 1 would wrap around for an empty text.
int CountPlaceholders(std::string_view text) {
    int n = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] != '%') {
            ++n;
        }
    }
    return n;
}

TEST(MessageCatalogue, HoldsExactlyTheKnownIdsWithTheirPlaceholders) {
    // id -> number of placeholders the callers fill in.
    const std::vector<std::pair<int, int>> expected = {
        {4112, 0},  {4113, 1},  {4114, 2},  {4115, 0},  {4116, 0},  {4117, 0},  {4118, 0},  {4119, 0},
        {4120, 0},  {4121, 0},  {4122, 0},  {4123, 0},  {4124, 1},  {4125, 1},  {4126, 0},  {4127, 0},
        {4128, 0},  {4129, 0},  {4130, 0},  {4131, 0},  {4132, 0},  {4133, 0},  {4134, 0},  {4176, 0},
        {4177, 0},  {4178, 0},  {4179, 0},  {4180, 0},  {4181, 0},  {8208, 7},  {8209, 2},  {8210, 2},
        {8211, 2},  {12304, 1}, {12305, 1}, {12306, 1}, {13568, 0}, {16400, 0}, {16401, 0}, {16402, 0},
        {16403, 0}, {16404, 0}, {16405, 0}, {16406, 0}, {16407, 0}, {16408, 0}, {16409, 0}, {16416, 0},
        {16417, 0}, {16418, 0}, {16419, 0}, {16420, 0}, {16421, 0}, {16422, 0}, {16423, 0}, {16424, 2},
        {16425, 0}, {20496, 0}, {20497, 0}, {20498, 0}, {24592, 1}, {24593, 1}, {24594, 1}, {24595, 0},
        {24596, 0}, {24597, 0}, {24598, 0}, {28688, 0}, {28689, 0}, {28690, 0}, {28691, 0}, {28692, 0},
        {32784, 0},
    };
    // Equal sizes, together with the loop below finding a non-empty text for each listed id, prove
    // that the catalogue holds no id beyond this table. A new message therefore needs a row here
    // with its placeholder count.
    ASSERT_EQ(ZelFWMessageCatalogue().size(), expected.size());
    for (const auto& [id, placeholders] : expected) {
        // Adds the id to the output of each check in this iteration; without it a failure would
        // not tell which message is meant.
        SCOPED_TRACE(id);
        std::string text;
        EXPECT_TRUE(ZelFWGetResourceString(id, text));
        // The lookup also returns true for an id it does not know, so the non-empty text is what
        // shows that the id exists.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(CountPlaceholders(text), placeholders);
    }
}

TEST(MessageCatalogue, MissingIdGivesEmptyTextAndSuccess) {
    // 4111 and 4135 lie directly outside the block 4112 to 4134, so an off-by-one in the lookup
    // would show here.
    for (int id : {0, -1, 4135, 4111, 99999}) {
        // The old content must be replaced, not left standing, or a caller could show the text of
        // an earlier message.
        std::string text = "stale";
        EXPECT_TRUE(ZelFWGetResourceString(id, text)) << id;
        EXPECT_EQ(text, "") << id;
    }
}

TEST(MessageCatalogue, GenericMessageTakesTheCodeInEightUpperHexDigits) {
    const std::string text = ZelFWFormatMessage(msgGenericError, {static_cast<std::uint32_t>(0xA0071041U)});
    EXPECT_NE(text.find("0xA0071041"), std::string::npos) << text;
    // No '%' left means that the code was filled in and that the message has no second
    // placeholder.
    EXPECT_EQ(text.find('%'), std::string::npos);
    // Short codes are padded with zeros on the left: 0x1A has two digits and gets six zeros.
    EXPECT_EQ(ZelFWFormat("%08lX", {std::uint32_t{0x1A}}), "0000001A");
}

TEST(MessageCatalogue, FormatNeverReadsOutsideInputAsFormat) {
    // An argument that looks like a format stays literal; a placeholder without argument stays too.
    EXPECT_EQ(ZelFWFormat("Module %s failed with: %s", {"%s%n%08lX"}), "Module %s%n%08lX failed with: %s");
    // "%%" becomes a single '%' and uses up no argument, so "x" is still there for the "%s" after
    // it.
    EXPECT_EQ(ZelFWFormat("100%% %s", {"x"}), "100% x");
}

struct UnquoteCase {
    const char* In;
    const char* Out;
};
// GoogleTest finds this overload through the argument's type and uses it to print the parameter.
// Without it the struct would be printed as raw bytes, here the bytes of two pointers.
void PrintTo(const UnquoteCase& c, std::ostream* os) {
    *os << supporttest::CaseName(c.In);
}

class UnQuote : public ::testing::TestWithParam<UnquoteCase> {};
// The two ends are handled independently: a quote at just one end is removed as well, so no
// matching pair is required.
TEST_P(UnQuote, RemovesOneQuoteAtEachEnd) {
    std::string out = "stale";
    ZelFWUnQuoteString(GetParam().In, out);
    EXPECT_EQ(out, GetParam().Out);
}
// The input of one single quote is the edge case: the same character is first and last, and it
// must be removed once, leaving "". Doubled quotes lose one layer, so ""x"" becomes "x" with its
// inner quotes, and a quote in the middle stays.
INSTANTIATE_TEST_SUITE_P(Cases, UnQuote,
                         ::testing::Values(UnquoteCase{"\"abc\"", "abc"}, UnquoteCase{"abc\"", "abc"},
                                           UnquoteCase{"\"abc", "abc"}, UnquoteCase{"\"", ""},
                                           UnquoteCase{"", ""}, UnquoteCase{"a\"b", "a\"b"},
                                           UnquoteCase{"\"\"x\"\"", "\"x\""}, UnquoteCase{"\"\"", ""}));

TEST(ProductVersion, ComesFromTheProjectVersion) {
    char expected[64];
    // The patch number is padded to three digits, so version 2.5 with patch 7 reads "2.5 [007]".
    std::snprintf(expected, sizeof expected, "%d.%d [%03d]", TEST_VERSION_MAJOR, TEST_VERSION_MINOR,
                  TEST_VERSION_PATCH);
    EXPECT_EQ(ZelFWProductVersion(), expected);
}

// A code with the answers expected from the two family tests. Both may be false, for codes that
// belong to neither family.
struct CodeClass {
    std::uint32_t Code;
    bool Own;
    bool System;
};
void PrintTo(const CodeClass& c, std::ostream* os) {
    *os << std::hex << c.Code;
}

class CodeFamilies : public ::testing::TestWithParam<CodeClass> {};
TEST_P(CodeFamilies, OwnTestComesFirst) {
    const ZelFWResult code = ZelFWCode(GetParam().Code);
    EXPECT_EQ(ZelFWIsOwnCode(code), GetParam().Own);
    EXPECT_EQ(ZelFWIsSystemCode(code), GetParam().System);
}
// 0xA0071018, 0xA0072005 and 0xA0070000 share the upper half 0xA007 and still give three different
// answers, so the lower half has to be looked at too. No row expects both tests to be true.
INSTANTIATE_TEST_SUITE_P(Cases, CodeFamilies,
                         ::testing::Values(CodeClass{0xA0071018U, true, false},
                                           CodeClass{0xA0072005U, false, true},
                                           CodeClass{0xA0073000U, true, false},
                                           CodeClass{0x80004005U, false, false},
                                           CodeClass{0xA0070000U, false, false}));

struct TextCase {
    std::uint32_t Code;
    std::string Expected;
};
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << std::hex << c.Code;
}

class ErrorTexts : public ::testing::TestWithParam<TextCase> {};
// The return value is 0 for each row, even where no text is set, so it cannot tell a caller
// whether there was something to say.
TEST_P(ErrorTexts, EveryFamilyHasItsText) {
    // Codes 0 and 1 must leave this value alone, so a caller has to set the text beforehand if it
    // wants a defined one for them.
    std::string text = "unchanged";
    EXPECT_EQ(ZelFWReporter::ErrorText(ZelFWCode(GetParam().Code), text), 0);
    EXPECT_EQ(text, GetParam().Expected);
}
// The 0xA0072 codes carry an errno value in their low digits: 0xA0072005 gives the system text for
// 5. A code that has no text at all falls back to message 4113 with the code filled in, as
// 0x80001234 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTexts,
    ::testing::Values(TextCase{0xA00710C1U, Msg(4118)}, TextCase{0xA0071051U, Msg(4126)},
                      TextCase{0xA0071071U, Msg(4126)}, TextCase{0xA00710E1U, Msg(32784)},
                      TextCase{0xA00710B5U, Msg(4181)}, TextCase{0xA0071018U, Msg(4123)},
                      // Own codes without a message of their own name their cause where it is known,
                      // and keep the generic message with the code where it is not.
                      TextCase{0xA0071041U, "Disconnecting from the instrument server failed (0xA0071041)"},
                      TextCase{0xA00710C4U, "A key is missing in the settings file (0xA00710C4)"},
                      TextCase{0xA00710FFU, ZelFWFormatMessage(4113, {std::uint32_t{0xA00710FFU}})},
                      TextCase{0xA0072005U, std::strerror(5)}, TextCase{0xA0072002U, std::strerror(ENOENT)},
                      TextCase{0x80004005U, "Unspecified error"},
                      TextCase{0x80040154U, "Class not registered: the instrument server TarvoServer is not "
                                            "registered for this user (run `TarvoServer /RegServer` once)"},
                      TextCase{0x80001234U, ZelFWFormatMessage(4113, {std::uint32_t{0x80001234U}})},
                      TextCase{0U, "unchanged"}, TextCase{1U, "unchanged"}));

// What a call into the proxy ends with: the server's code when the proxy raised one, the operation's own
// code for any other exception, the call's result otherwise.
TEST(ProxyResult, ExceptionsBecomeTheServersCodeOrTheOperationsOwn) {
    const struct {
        const char* Name;
        // The throwing bodies below spell out their return type because a lambda that just throws
        // deduces void, which cannot be stored in a function type returning ZelFWResult.
        std::function<ZelFWResult()> Body;
        ZelFWResult Expected;
    } table[] = {
        {"answered", [] { return ZelFWResult{1}; }, 1},
        {"refused by the server", [] { return ZELFW_E_MODULE_ID; }, ZELFW_E_MODULE_ID},
        {"server gone", []() -> ZelFWResult { throw tarvo::EOleSysError("gone", ZELFW_RPC_E_DISCONNECTED); },
         ZELFW_RPC_E_DISCONNECTED},
        {"anything else", []() -> ZelFWResult { throw std::bad_alloc(); }, ZELFW_E_CONNECT},
    };
    for (const auto& c : table) {
        // ZELFW_E_CONNECT stands for the operation's own code. Only the std::bad_alloc row may end
        // with it; the disconnect keeps the code its exception carries.
        EXPECT_EQ(ZelFWProxyResult(ZELFW_E_CONNECT, c.Body), c.Expected) << c.Name;
    }
    // A body without a result counts as success, 0, and must run exactly once: a repeated call
    // into the proxy would show as 2.
    int calls = 0;
    EXPECT_EQ(ZelFWProxyResult(ZELFW_E_CONNECT, [&] { ++calls; }), 0) << "a call without a result";
    EXPECT_EQ(calls, 1);
}

TEST(LoadErrors, EveryErrorHasItsMessageAndUnknownValuesNone) {
    // Values 1 to 10 map to consecutive ids from 16400 on, and the negative ones go down in
    // groups. The last three rows, 0, 11 and -5, lie outside these groups and have no message,
    // which is expressed as id 0.
    const std::vector<std::pair<int, int>> table = {
        {1, 16400},   {2, 16401},   {3, 16402},   {4, 16403},   {5, 16404},  {6, 16405},  {7, 16406},
        {8, 16407},   {9, 16408},   {10, 16409},  {-1, 16416},  {-2, 16417}, {-3, 16418}, {-4, 16419},
        {-10, 16420}, {-11, 16421}, {-20, 16422}, {-21, 16423}, {0, 0},      {11, 0},     {-5, 0},
    };
    for (const auto& [value, id] : table) {
        const auto error = static_cast<eCULoadError>(value);
        EXPECT_EQ(ZelFWLoadErrorMessageId(error), id) << value;
        // For the values without a message this compares with the text of id 0, which the
        // catalogue does not hold, so the expected text is empty.
        EXPECT_EQ(ZelFWLoadErrorText(error), Msg(id)) << value;
    }
}

struct B64Case {
    std::vector<unsigned char> In;
    const char* Out;
};
void PrintTo(const B64Case& c, std::ostream* os) {
    *os << supporttest::CaseName(c.Out);
}

class Base64 : public ::testing::TestWithParam<B64Case> {};
// The alphabet differs from standard Base64 in its last character: value 63 is written as '*'
// instead of '/'. A standard decoder would not accept such output unchanged.
TEST_P(Base64, UsesAsteriskForSixtyThree) {
    std::string out = "stale";
    // For the empty case data() may be null while the size is 0. The encoder must then still clear
    // the old content of the output.
    ZelBase64Coder::Encode(GetParam().In.data(), GetParam().In.size(), out);
    EXPECT_EQ(out, GetParam().Out);
}
// 0xFF splits into 111111 and 110000, that is 63 and 48, hence "*w" and two padding signs. 0xFB
// 0xFF gives 62, 63 and 60, hence "+*8" and one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64,
    ::testing::Values(B64Case{{}, ""}, B64Case{{'a', 'b', 'c'}, "YWJj"}, B64Case{{0xFF}, "*w=="},
                      B64Case{{0xFB, 0xFF}, "+*8="}, B64Case{{'a', 'b'}, "YWI="},
                      B64Case{{'H', 'e', 'l', 'l', 'o', ',', ' ', 'W', 'o', 'r', 'l', 'd', '!'},
                              "SGVsbG8sIFdvcmxkIQ=="},
                      B64Case{{0xFF, 0xFF, 0xFF, 0x00}, "****AA=="}));

// Keeps the arguments of the last call so that the test can compare them afterwards. A second
// dialog overwrites the first.
class RecordingProvider : public ZelFWUIProvider {
public:
    int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                      TMsgDlgButtons buttons) override {
        Text = text;
        Caption = caption;
        Type = type;
        Buttons = buttons;
        // An answer other than 0, which is what a dialog without a provider returns, so the test
        // can see that the provider's answer reaches the caller.
        return mrYes;
    }
    void ShowAbout(const ZelFWAboutInfo& info) override { About = info; }
    std::string Text, Caption;
    // Starts with a type the test does not expect, so the later comparison with mtWarning cannot
    // pass without a call.
    TMsgDlgType Type = mtCustom;
    TMsgDlgButtons Buttons;
    ZelFWAboutInfo About;
};

TEST(UIProvider, DialogsGoThroughTheInstalledProvider) {
    RecordingProvider provider;
    ZelFWSetUIProvider(&provider);
    // This is the free function, not the provider's method: it has to find the installed provider
    // by itself.
    EXPECT_EQ(MessageDialog(Msg(13568), Msg(20497), mtWarning, {mbYes, mbNo}), mrYes);
    EXPECT_EQ(provider.Caption, Msg(20497));
    EXPECT_EQ(provider.Type, mtWarning);
    EXPECT_TRUE(provider.Buttons.Contains(mbYes) && provider.Buttons.Contains(mbNo));
    EXPECT_FALSE(provider.Buttons.Contains(mbOK));
    EXPECT_TRUE(ZelFWShowAbout());
    EXPECT_EQ(provider.About.Caption, "Info");
    EXPECT_EQ(provider.About.ProductName, "Modulift");
    EXPECT_EQ(provider.About.Version, ZelFWProductVersion());
    // The provider lives on this function's stack, so it must be taken out before the function
    // returns. The checks above are EXPECT and not ASSERT, since an early return would skip this
    // line and leave a dangling pointer for later tests.
    ZelFWSetUIProvider(nullptr);
}

TEST(UIProvider, WithoutProviderDialogsBecomeConsoleLines) {
    // A provider left behind by another test would receive the dialog and nothing would be
    // printed, so this precondition ends the test at once.
    ASSERT_EQ(ZelFWGetUIProvider(), nullptr);
    ::testing::internal::CaptureStdout();
    const int result = MessageDialog("line one", "Warning", mtWarning, {mbOK});
    const bool about = ZelFWShowAbout();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Nobody can press a button here, so the answer is 0 and not the code of one of the offered
    // buttons.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(about);
    // rfind with start position 0 tests for a prefix: the dialog text without its caption, then
    // product and version. Further lines of the about text may follow.
    EXPECT_EQ(out.rfind("line one\nModulift " + ZelFWProductVersion() + "\n", 0), 0U) << out;
}

} // namespace
