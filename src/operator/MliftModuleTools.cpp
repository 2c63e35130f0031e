// MliftOperator: the module tools (identify, revision history, type conversion, free instructions).

#include "operator/MliftOperatorImpl.hpp"
#include "support/ZelFWDiagHelper.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace {

// The wait for a module tool's reply or list, ms: MliftOperator::kToolCommandMs unless a test asked for
// a shorter one.
int ToolCommandMs() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the programs sets it
    const char* text = std::getenv(MliftOperator::kToolCommandVariable);
    if (text == nullptr || *text == '\0') {
        return MliftOperator::kToolCommandMs;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= MliftOperator::kToolCommandMs
               ? static_cast<int>(value)
               : MliftOperator::kToolCommandMs;
}

// The module types that can be converted into related types: one or two source types each, one to
// four targets in the order they are offered. Every type code starts with the maker's letter.
constexpr char kTypeLetter = 'K';

struct ConversionRow {
    const char* Sources[2];
    const char* Targets[4];
};

constexpr ConversionRow kConversions[16] = {
    {{"K7730A", "K7730B"}, {"K7731A", nullptr, nullptr, nullptr}},
    {{"K7731A", nullptr}, {"K7730A", nullptr, nullptr, nullptr}},
    {{"K1311B", nullptr}, {"K1311C", "K1312B", nullptr, nullptr}},
    {{"K1311C", nullptr}, {"K1311B", nullptr, nullptr, nullptr}},
    {{"K1312B", nullptr}, {"K1311B", nullptr, nullptr, nullptr}},
    {{"K1365C", "K1365D"}, {"K1366C", "K1367C", "K1368C", nullptr}},
    {{"K1366C", nullptr}, {"K1365C", nullptr, nullptr, nullptr}},
    {{"K7820A", nullptr}, {"K7822A", "K7823A", "K7824A", "K7825A"}},
    {{"K7821A", nullptr}, {"K7821B", nullptr, nullptr, nullptr}},
    {{"K7821B", nullptr}, {"K7821A", nullptr, nullptr, nullptr}},
    {{"K1600A", "K1600B"}, {"K1601A", nullptr, nullptr, nullptr}},
    {{"K1601A", nullptr}, {"K1600A", nullptr, nullptr, nullptr}},
    {{"K4212A", nullptr}, {"K4213A", nullptr, nullptr, nullptr}},
    {{"K4213A", nullptr}, {"K4212A", nullptr, nullptr, nullptr}},
    {{"K2100A", nullptr}, {"K2101A", "K2102A", nullptr, nullptr}},
    {{"K2101A", nullptr}, {"K2100A", nullptr, nullptr, nullptr}},
};

std::string LocalDateTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// What the revision-list handler fills; shared with the handler, which may outlive the request.
struct RevisionListWait {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::map<std::string, std::vector<MliftRevisionEntry>> Lists; // by buffer name
};

std::vector<MliftRevisionEntry> ParseRevisionList(ZelFWDiagHelper& list) {
    std::vector<MliftRevisionEntry> rows;
    std::string cell;
    for (int i = 0; i < list.GetNumRows(); ++i) {
        MliftRevisionEntry entry;
        for (int j = 0; j < list.GetNumCols(); ++j) {
            cell.clear();
            list.GetCell(i, j, cell);
            if (j == 0) {
                if (!cell.empty()) {
                    try {
                        entry.Seconds = std::stoll(cell);
                    } catch (...) {
                        entry.Seconds = 0; // a time that is not a number counts as 0
                    }
                    entry.Date = LocalDateTime(entry.Seconds);
                }
            } else if (j == 1) {
                entry.Revision = cell;
            } else {
                entry.Extra.push_back(cell);
            }
        }
        rows.push_back(std::move(entry));
    }
    return rows;
}

} // namespace

ZelFWResult MliftOperator::IdentifyModule(const MliftModuleRef& ref) {
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr || module->GetIsBootModule()) {
        return ZELFW_E_MODULE_ID;
    }
    std::string reply;
    sRC rc;
    module->InCommand("IDN", reply, rc, ToolCommandMs(), true);
    return rc.Result;
}

ZelFWResult MliftOperator::RevisionHistory(const MliftModuleRef& ref, std::vector<MliftRevisionEntry>& rows,
                                           std::string& boardInfo) {
    rows.clear();
    boardInfo.clear();
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr || module->GetIsCanSlave()) {
        return ZELFW_E_MODULE_ID;
    }
    if (module->GetRunsResident()) {
        // The main system keeps the list; the resident system accepts the request and sends nothing,
        // so asking would only wait out the time-out.
        return kHistoryNeedsMainSystem;
    }
    // The list travels on the diagnostic channel, apart from the command's reply, and reaches the handler
    // on a broker thread: before the reply, or well after it on a busy machine, or (after a time-out)
    // after this function returned. The handler therefore shares ownership of what it fills.
    auto wait = std::make_shared<RevisionListWait>();
    module->SetDiagListHandler([wait](tarvo::TComponent*, ZelFWDiagHelper* list) {
        if (list == nullptr || (list->GetBufName() != "REVS" && list->GetBufName() != "REVB")) {
            return;
        }
        std::vector<MliftRevisionEntry> parsed = ParseRevisionList(*list);
        std::lock_guard g(wait->Lock);
        wait->Lists[list->GetBufName()] = std::move(parsed);
        wait->Arrived.notify_all();
    });
    std::string reply;
    sRC rc;
    std::string asked = "REVB";
    bool ok = module->InCommand("DIAG:LIST \"REVB\"", reply, rc, ToolCommandMs(), true);
    if (!ok && rc.Result >= 0) {
        rc = sRC{};
        asked = "REVS";
        ok = module->InCommand("DIAG:LIST \"REVS\"", reply, rc, ToolCommandMs(), true);
    }
    // An accepted request promises its list within the command time-out; the board text is asked for
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ToolCommandMs());
    const ZelFWResult result = rc.Result;
    sRC bid;
    std::string board;
    module->InCommand("~BID?", board, bid, ToolCommandMs(), true);
    if (board.find("~BID") != std::string::npos) {
        board = board.substr(4);
    }
    ZelFWUnQuoteString(Trim(board), boardInfo);
    {
        std::unique_lock g(wait->Lock);
        if (ok) {
            wait->Arrived.wait_until(g, deadline, [&] { return wait->Lists.count(asked) != 0; });
        }
        // The list asked for, else (a module that sent the other one unasked) whatever came.
        auto it = wait->Lists.find(asked);
        if (it == wait->Lists.end() && !wait->Lists.empty()) {
            it = wait->Lists.begin();
        }
        if (it != wait->Lists.end()) {
            rows = it->second;
        }
    }
    module->SetDiagListHandler(nullptr);
    return result;
}

std::vector<std::string> MliftOperator::ConversionTargets(const MliftModuleRef& ref) {
    std::vector<std::string> targets;
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr) {
        return targets;
    }
    const std::string type = module->GetModuleID().substr(0, 6);
    const std::string original = module->GetOriginalType();
    if (!original.empty() && original != type) {
        targets.push_back(original);
        return targets;
    }
    for (const auto& row : kConversions) {
        if ((row.Sources[0] != nullptr && type == row.Sources[0]) ||
            (row.Sources[1] != nullptr && type == row.Sources[1])) {
            for (const char* t : row.Targets) {
                if (t != nullptr) {
                    targets.emplace_back(t);
                }
            }
            break;
        }
    }
    return targets;
}

ZelFWResult MliftOperator::ConvertModule(const MliftModuleRef& ref, const std::string& targetType) {
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr) {
        return ZELFW_E_MODULE_ID;
    }
    // The type goes into a quoted instrument command: only a six-character code of the maker's letter
    // and alphanumerics may pass, so that no text can add a command of its own.
    if (targetType.size() != 6 || targetType[0] != kTypeLetter ||
        !std::all_of(targetType.begin(), targetType.end(), [](unsigned char c) { return std::isalnum(c); })) {
        return ZELFW_E_INVALIDARG;
    }
    std::string reply;
    sRC rc;
    const bool ok =
        module->InCommand("TYPE \"" + targetType + "\";BOOT:RSET 0", reply, rc, ToolCommandMs(), true);
    if (rc.Result < 0) {
        return rc.Result;
    }
    return ok ? 0 : ZELFW_E_NO_FW_FILE;
}

ZelFWResult MliftOperator::SendInstruction(const MliftModuleRef& ref, const std::string& instruction,
                                           std::string& reply, bool& accepted, int& replyCode) {
    reply.clear();
    accepted = false;
    replyCode = -1;
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr || !module->GetIsConnected()) {
        return ZELFW_E_MODULE_ID;
    }
    if (instruction.empty() || instruction.find_first_of("\r\n") != std::string::npos) {
        return ZELFW_E_INVALIDARG;
    }
    sRC rc;
    accepted = module->InCommand(instruction, reply, rc, ToolCommandMs(), true);
    replyCode = rc.ReplyCode;
    return rc.Result;
}
