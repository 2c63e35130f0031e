// ZelFWModule: the control module behind an access point. It has no channel of its own: every step is
// an instrument command to the access point that ends in the event "V" 9001 on the access point's event
// channel, and data travels through the instrument's exchange file "*UPDATE*".
//
// These operations do not take the module's lock themselves: each command takes it for its exchange,
// and the wait for the event happens outside it.

#include "support/ZelBase64Coder.hpp"
#include "support/ZelFWModule.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

constexpr int kControlEventType = 'V';
constexpr unsigned long kControlEventNumber = 9001;
constexpr int kPrepareTimeout = 5000;
constexpr int kFastRebootTimeout = 30000;

const char* const kDeleteExchangeFile = "FILE:DATA:DEL \"*UPDATE*\"";
const char* const kReadExchangeValue = "FILE:DATA? \"*UPDATE*\",\"9001\"";
const char* const kRebootCommand = "~EVN 9000,3,20";
const char* const kPresenceCommand = "~EVN 9000,3,9001";
constexpr std::string_view kPiecePrefix = "FILE:DATA \"*UPDATE*\",\"9010\",\"";
constexpr std::string_view kPieceSuffix = "\";~EVN 9000,3,11";
// Room the command line needs besides the prefix, the suffix and the piece itself.
constexpr int kPieceReserve = 10;
constexpr int kMaxPiece = 252;

std::string StepCommand(long step) {
    return "~EVN 9000,3," + std::to_string(step);
}

// The file name travels inside a quoted text of an instrument command line, where a quote ends the
// text, ";" starts a new command and "," a new field; a backslash or a control character would be
// taken apart by the instrument's parser as well.
bool FileNameFitsCommand(const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '"' || c == ';' || c == ',' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

// The value of a "FILE:DATA?" reply: from the second character after the last comma (skipping the
// comma and the opening quote) up to the last double quote after that.
std::string ExchangeValue(const std::string& reply) {
    const auto comma = reply.rfind(',');
    if (comma == std::string::npos || comma + 2 > reply.size()) {
        return {};
    }
    const auto start = comma + 2;
    const auto quote = reply.rfind('"');
    if (quote == std::string::npos || quote < start) {
        return reply.substr(start);
    }
    return reply.substr(start, quote - start);
}

} // namespace

bool ZelFWModule::TessaroStep(const std::string& Command, long Step, bool MatchValue, int Timeout, sRC& rc) {
    ArmAwaitedEvent(kControlEventType, kControlEventNumber, Step, MatchValue);
    std::string reply;
    const bool sent = InCommand(Command, reply, rc, Timeout, true);
    bool received = false;
    if (sent) {
        // At most Timeout/50 + 1 polls of 50 ms; the wait wakes as soon as the event is there.
        received = PollAwaitedEvent((std::max(Timeout, 0) / 50 + 1) * 50);
    }
    DisarmAwaitedEvent();
    SetLastTessaroError();
    {
        std::lock_guard state(m_StateLock);
        m_AwaitedEvent.Reset();
    }
    return sent && received;
}

void ZelFWModule::SetLastTessaroError() {
    const long value = AwaitedEventSnapshot().ReceivedValue;
    m_LastTessaroError = value > 0 ? 0 : static_cast<int>(value);
}

int ZelFWModule::GetLastTessaroError() {
    return m_LastTessaroError;
}

ZelFWResult ZelFWModule::HasTessaro(int Timeout, bool& Has, bool Query) {
    Has = m_HasTessaro;
    if (!Query) {
        return 0;
    }
    sRC rc;
    const bool present =
        TessaroStep(kPresenceCommand, static_cast<long>(kControlEventNumber), false, Timeout, rc);
    m_HasTessaro = present;
    Has = present;
    return rc.Result;
}

ZelFWResult ZelFWModule::TessaroReadValue(int Timeout, long Step, std::string& Value, bool& ValueRead,
                                          bool& Ok) {
    ValueRead = false;
    Ok = false;
    if (!m_HasTessaro) {
        return 0;
    }
    std::string reply;
    // A stale answer in the exchange file must not be taken for this one.
    sRC deleted;
    InCommand(kDeleteExchangeFile, reply, deleted, Timeout, true);
    sRC rc;
    const bool stepped = TessaroStep(StepCommand(Step), Step, true, Timeout, rc);
    if (stepped) {
        sRC read;
        if (InCommand(kReadExchangeValue, reply, read, Timeout, true)) {
            Value = ExchangeValue(reply);
            ValueRead = true;
        }
        rc = read;
        sRC again;
        std::string ignored;
        InCommand(kDeleteExchangeFile, ignored, again, Timeout, true);
    }
    Ok = rc.Accepted && stepped;
    return rc.Result;
}

ZelFWResult ZelFWModule::TessaroProduct(int Timeout, std::string& Product, bool& Ok) {
    bool read = false;
    return TessaroReadValue(Timeout, 1, Product, read, Ok);
}

ZelFWResult ZelFWModule::TessaroSerial(int Timeout, std::string& Serial, bool& Ok) {
    bool read = false;
    return TessaroReadValue(Timeout, 2, Serial, read, Ok);
}

ZelFWResult ZelFWModule::TessaroRevision(int Timeout, std::string& Revision, bool Query, bool& Ok) {
    if (!Query) {
        Ok = true;
        std::lock_guard state(m_StateLock);
        Revision = m_TessaroRev;
        return 0;
    }
    Ok = false;
    std::string value;
    bool read = false;
    const ZelFWResult result = TessaroReadValue(Timeout, 3, value, read, Ok);
    std::lock_guard state(m_StateLock);
    if (read) {
        m_TessaroRev = value;
    }
    Revision = m_TessaroRev;
    return result;
}

ZelFWResult ZelFWModule::TessaroID(int Timeout, std::string& Identifier, bool Query, bool& Ok) {
    if (!Query) {
        Ok = true;
        std::lock_guard state(m_StateLock);
        Identifier = m_TessaroID;
        return 0;
    }
    Ok = false;
    std::string product;
    std::string serial;
    ZelFWResult result = TessaroProduct(Timeout, product, Ok);
    if (!ZelFWFailed(result) && Ok) {
        result = TessaroSerial(Timeout, serial, Ok);
        if (!ZelFWFailed(result) && Ok) {
            std::lock_guard state(m_StateLock);
            m_TessaroID = product + ":" + serial;
        }
    }
    std::lock_guard state(m_StateLock);
    Identifier = m_TessaroID;
    return result;
}

ZelFWResult ZelFWModule::TessaroPrepareUpdate(int Timeout, const std::string& FileName, unsigned long Size,
                                              bool& Ok) {
    Ok = false;
    if (!FileNameFitsCommand(FileName)) {
        return ZELFW_E_CM_FILE_NAME;
    }
    bool has = false;
    ZelFWResult result = HasTessaro(kPrepareTimeout, has, true);
    if (ZelFWFailed(result) || !has) {
        return result;
    }
    bool ok = false;
    std::string text;
    result = TessaroID(kPrepareTimeout, text, true, ok);
    if (ZelFWFailed(result)) {
        return result;
    }
    result = TessaroRevision(kPrepareTimeout, text, true, ok);
    if (ZelFWFailed(result)) {
        return result;
    }
    std::string reply;
    sRC deleted;
    InCommand(kDeleteExchangeFile, reply, deleted, Timeout, true);
    char size[32];
    std::snprintf(size, sizeof size, "0x%08lx", Size);
    const std::string command =
        "FILE:DATA \"*UPDATE*\",\"9000\",\"" + FileName + "," + size + ",9010\";" + StepCommand(10);
    sRC rc;
    Ok = TessaroStep(command, 10, true, Timeout, rc);
    return rc.Result;
}

bool ZelFWModule::DownLoadTessaroBytes(int Timeout, const unsigned char* Bytes, int Length, sRC& rc,
                                       int& Sent) {
    Sent = 0;
    std::string text;
    ZelBase64Coder::Encode(Bytes, Bytes != nullptr ? static_cast<std::size_t>(std::max(Length, 0)) : 0, text);
    rc.Result = 0;
    if (!text.empty() && GetINBufferSize() == 0) {
        // The piece size follows from the command channel's buffer, known once "IN" is open.
        std::lock_guard lock(m_Lock);
        rc.Result = OpenINCU();
    }
    int piece =
        GetINBufferSize() - (static_cast<int>(kPiecePrefix.size() + kPieceSuffix.size()) + kPieceReserve);
    piece = std::min(piece, kMaxPiece);
    // Whole Base64 groups (a multiple of 4 characters, and of 3 as the command's room asks for), so
    // that the pieces confirmed so far stand for a whole number of bytes.
    piece -= piece % 12;
    if (!text.empty() && piece <= 0) {
        // Nothing fits into one command: no byte is reported as sent that was not.
        rc.Accepted = false;
        if (!ZelFWFailed(rc.Result)) {
            rc.Result = ZELFW_E_CM_BLOCK;
        }
        return false;
    }
    std::size_t position = 0;
    bool ok = true;
    while (!ZelFWFailed(rc.Result) && ok && position < text.size()) {
        const std::size_t next = std::min(static_cast<std::size_t>(piece), text.size() - position);
        // Each piece is judged by its own reply.
        rc.Accepted = false;
        rc.ReplyCode = -1;
        std::string command(kPiecePrefix);
        command.append(text, position, next);
        command += kPieceSuffix;
        ok = TessaroStep(command, 11, true, Timeout, rc);
        if (!ZelFWFailed(rc.Result) && ok) {
            position += next;
        }
    }
    rc.Accepted = ok;
    if (ok && !ZelFWFailed(rc.Result)) {
        Sent = Length;
        return true;
    }
    // The pieces confirmed before the one that failed are in the control module's image: say so, so
    // that the caller sends only the rest.
    Sent = std::min(static_cast<int>(position / 4 * 3), std::max(Length, 0));
    return false;
}

ZelFWResult ZelFWModule::TessaroFinishUpdate(int Timeout, bool& Ok) {
    Ok = false;
    if (!m_HasTessaro) {
        return 0;
    }
    sRC rc;
    Ok = TessaroStep(StepCommand(12), 12, true, Timeout, rc);
    return rc.Result;
}

ZelFWResult ZelFWModule::TessaroAbortUpdate(int Timeout, bool& Ok) {
    Ok = false;
    if (!m_HasTessaro) {
        return 0;
    }
    sRC rc;
    Ok = TessaroStep(StepCommand(13), 13, true, Timeout, rc);
    return rc.Result;
}

ZelFWResult ZelFWModule::TessaroReboot(int Timeout, bool& Ok) {
    Ok = false;
    if (!m_HasTessaro) {
        return 0;
    }
    sRC rc;
    std::string reply;
    Ok = InCommand(kRebootCommand, reply, rc, Timeout, true);
    if (Ok) {
        m_HasTessaro = false;
    }
    return rc.Result;
}

ZelFWResult ZelFWModule::TessaroFastReboot(bool& Ok) {
    sRC rc;
    std::string reply;
    if (!InCommand(kPresenceCommand, reply, rc, kFastRebootTimeout, true)) {
        Ok = false;
        return rc.Result;
    }
    sRC reboot;
    Ok = InCommand(kRebootCommand, reply, reboot, kFastRebootTimeout, true);
    if (Ok) {
        m_HasTessaro = false;
    }
    return reboot.Result;
}
