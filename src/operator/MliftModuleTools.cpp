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

// The tools' exchanges, on whichever thread runs them: they touch only the module object, never the
// core's lists, so that a tool thread and the main thread do not share anything else.

ZelFWResult Identify(ZelFWModule* module) {
    std::string reply;
    sRC rc;
    module->InCommand("IDN", reply, rc, ToolCommandMs(), true);
    return rc.Result;
}

MliftHistoryResult History(ZelFWModule* module) {
    MliftHistoryResult out;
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
    out.Result = rc.Result;
    sRC bid;
    std::string board;
    module->InCommand("~BID?", board, bid, ToolCommandMs(), true);
    if (board.find("~BID") != std::string::npos) {
        board = board.substr(4);
    }
    ZelFWUnQuoteString(Trim(board), out.BoardInfo);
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
            out.Rows = it->second;
        } else if (!ZelFWFailed(rc.Result)) {
            // An empty grid alone would look like a module without history.
            out.Problem = ok              ? "the module accepted the request but sent no list"
                          : reply.empty() ? "the module did not answer the request"
                                          : "the module refused the request: " + reply;
        }
    }
    module->SetDiagListHandler(nullptr);
    return out;
}

ZelFWResult Convert(ZelFWModule* module, const std::string& targetType) {
    std::string reply;
    sRC rc;
    const bool ok =
        module->InCommand("TYPE \"" + targetType + "\";BOOT:RSET 0", reply, rc, ToolCommandMs(), true);
    if (rc.Result < 0) {
        return rc.Result;
    }
    return ok ? 0 : ZELFW_E_NO_FW_FILE;
}

MliftInstructionResult Instruct(ZelFWModule* module, const std::string& instruction) {
    MliftInstructionResult out;
    sRC rc;
    out.Accepted = module->InCommand(instruction, out.Reply, rc, ToolCommandMs(), true);
    out.ReplyCode = rc.ReplyCode;
    out.Result = rc.Result;
    return out;
}

// What the core checks before it asks a module anything (the same for both ways of calling a tool).
ZelFWModule* IdentifiableModule(ZelFWModule* module) {
    return module == nullptr || module->GetIsBootModule() ? nullptr : module;
}

ZelFWModule* HistoryModule(ZelFWModule* module, ZelFWResult& refusal) {
    if (module == nullptr || module->GetIsCanSlave()) {
        refusal = ZELFW_E_MODULE_ID;
        return nullptr;
    }
    if (module->GetRunsResident()) {
        // The main system keeps the list; the resident system accepts the request and sends nothing,
        // so asking would only wait out the time-out.
        refusal = MliftOperator::kHistoryNeedsMainSystem;
        return nullptr;
    }
    return module;
}

// The type goes into a quoted instrument command: only a six-character code of the maker's letter and
// alphanumerics may pass, so that no text can add a command of its own.
ZelFWResult CheckTargetType(const std::string& targetType) {
    if (targetType.size() != 6 || targetType[0] != kTypeLetter ||
        !std::all_of(targetType.begin(), targetType.end(), [](unsigned char c) { return std::isalnum(c); })) {
        return ZELFW_E_INVALIDARG;
    }
    return 0;
}

ZelFWResult CheckInstruction(ZelFWModule* module, const std::string& instruction) {
    if (module == nullptr || !module->GetIsConnected()) {
        return ZELFW_E_MODULE_ID;
    }
    if (instruction.empty() || instruction.find_first_of("\r\n") != std::string::npos) {
        return ZELFW_E_INVALIDARG;
    }
    return 0;
}

} // namespace

ZelFWResult MliftOperator::IdentifyModule(const MliftModuleRef& ref) {
    ZelFWModule* module = IdentifiableModule(m_p->FindModule(ref));
    return module == nullptr ? ZELFW_E_MODULE_ID : Identify(module);
}

ZelFWResult MliftOperator::RevisionHistory(const MliftModuleRef& ref, std::vector<MliftRevisionEntry>& rows,
                                           std::string& boardInfo) {
    rows.clear();
    boardInfo.clear();
    ZelFWResult refusal = 0;
    ZelFWModule* module = HistoryModule(m_p->FindModule(ref), refusal);
    if (module == nullptr) {
        return refusal;
    }
    MliftHistoryResult out = History(module);
    rows = std::move(out.Rows);
    boardInfo = std::move(out.BoardInfo);
    return out.Result;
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
    const ZelFWResult check = CheckTargetType(targetType);
    return ZelFWFailed(check) ? check : Convert(module, targetType);
}

ZelFWResult MliftOperator::SendInstruction(const MliftModuleRef& ref, const std::string& instruction,
                                           std::string& reply, bool& accepted, int& replyCode) {
    reply.clear();
    accepted = false;
    replyCode = -1;
    ZelFWModule* module = m_p->FindModule(ref);
    const ZelFWResult check = CheckInstruction(module, instruction);
    if (ZelFWFailed(check)) {
        return check;
    }
    MliftInstructionResult out = Instruct(module, instruction);
    reply = std::move(out.Reply);
    accepted = out.Accepted;
    replyCode = out.ReplyCode;
    return out.Result;
}

// ---- the same tools off the main thread ----

MliftToolHandle MliftOperator::Impl::StartTool(const std::string& instrument, ZelFWModule* module,
                                               std::function<std::function<void()>()> work) {
    ReapTools();
    auto call = std::make_shared<MliftToolCall>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::mutex> lock;
    if (module != nullptr) {
        auto& slot = m_ToolLocks[module];
        if (!slot) {
            slot = std::make_shared<std::mutex>();
        }
        lock = slot;
    }
    // The hand-over to the main thread is the same for a refusal (no module) and a result, so that the
    // caller sees one order of events either way.
    auto deliver = [this, call, alive = m_Alive](std::function<void()> result) {
        Post([call, alive, result = std::move(result)] {
            const bool drop = !*alive || call->IsCancelled();
            call->MarkFinished();
            if (!drop) {
                result();
            }
        });
    };
    if (lock == nullptr) {
        deliver(work());
        return call;
    }
    std::thread thread([call, ended, lock, work = std::move(work), deliver] {
        std::function<void()> result;
        {
            std::lock_guard g(*lock);
            // A call cancelled while it waited for the one before it has nothing to ask.
            if (!call->IsCancelled()) {
                result = work();
            }
        }
        deliver(result ? result : [] {});
        *ended = true;
    });
    m_Tools.push_back({instrument, call, ended, std::move(thread)});
    return call;
}

void MliftOperator::Impl::ReapTools() {
    std::erase_if(m_Tools, [](ToolThread& t) {
        if (!*t.Ended) {
            return false;
        }
        t.Thread.join();
        return true;
    });
}

void MliftOperator::Impl::EndTools(const std::string& instrument) {
    std::erase_if(m_Tools, [&](ToolThread& t) {
        if (!instrument.empty() && t.Instrument != instrument) {
            return false;
        }
        t.Call->Cancel();
        t.Thread.join();
        return true;
    });
    if (instrument.empty()) {
        m_ToolLocks.clear();
    }
}

bool MliftOperator::ToolsRunning(const std::string& instrument) const {
    m_p->ReapTools();
    return std::any_of(m_p->m_Tools.begin(), m_p->m_Tools.end(),
                       [&](const Impl::ToolThread& t) { return t.Instrument == instrument; });
}

MliftToolHandle MliftOperator::IdentifyModuleAsync(const MliftModuleRef& ref,
                                                   std::function<void(ZelFWResult)> done) {
    ZelFWModule* module = IdentifiableModule(m_p->FindModule(ref));
    return m_p->StartTool(ref.Instrument, module,
                          [module, done = std::move(done)]() -> std::function<void()> {
                              const ZelFWResult r = module == nullptr ? ZELFW_E_MODULE_ID : Identify(module);
                              return [done, r] { done(r); };
                          });
}

MliftToolHandle MliftOperator::RevisionHistoryAsync(const MliftModuleRef& ref,
                                                    std::function<void(const MliftHistoryResult&)> done) {
    ZelFWResult refusal = 0;
    ZelFWModule* module = HistoryModule(m_p->FindModule(ref), refusal);
    return m_p->StartTool(ref.Instrument, module,
                          [module, refusal, done = std::move(done)]() -> std::function<void()> {
                              MliftHistoryResult out;
                              out.Result = refusal;
                              if (module != nullptr) {
                                  out = History(module);
                              }
                              return [done, out = std::move(out)] { done(out); };
                          });
}

MliftToolHandle MliftOperator::ConvertModuleAsync(const MliftModuleRef& ref, const std::string& targetType,
                                                  std::function<void(ZelFWResult)> done) {
    ZelFWModule* module = m_p->FindModule(ref);
    ZelFWResult refusal = module == nullptr ? ZELFW_E_MODULE_ID : CheckTargetType(targetType);
    if (ZelFWFailed(refusal)) {
        module = nullptr;
    }
    return m_p->StartTool(ref.Instrument, module,
                          [module, refusal, targetType, done = std::move(done)]() -> std::function<void()> {
                              const ZelFWResult r = module == nullptr ? refusal : Convert(module, targetType);
                              return [done, r] { done(r); };
                          });
}

MliftToolHandle MliftOperator::SendInstructionAsync(const MliftModuleRef& ref, const std::string& instruction,
                                                    std::function<void(const MliftInstructionResult&)> done) {
    ZelFWModule* module = m_p->FindModule(ref);
    const ZelFWResult refusal = CheckInstruction(module, instruction);
    if (ZelFWFailed(refusal)) {
        module = nullptr;
    }
    return m_p->StartTool(ref.Instrument, module,
                          [module, refusal, instruction, done = std::move(done)]() -> std::function<void()> {
                              MliftInstructionResult out;
                              out.Result = refusal;
                              if (module != nullptr) {
                                  out = Instruct(module, instruction);
                              }
                              return [done, out = std::move(out)] { done(out); };
                          });
}
