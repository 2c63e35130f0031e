#pragma once
// The compiled-in message catalogue: every user-visible text of the update library, by numeric id.
// The ids and texts are binding; they were once string-table resources and callers still know them by
// number.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum ZelFWMessageId : int {
    msgUnspecified = 4112,
    msgGenericError = 4113,
    msgModuleError = 4114,
    msgConnectFailed = 4115,
    msgDisconnectFailed = 4116,
    msgNoFWPath = 4117,
    msgIniAccess = 4118,
    msgNameExists = 4119,
    msgAddressExists = 4120,
    msgNameInvalid = 4121,
    msgAddressInvalid = 4122,
    msgNoFWFile = 4123,
    msgNoMainFile = 4124,
    msgNoResidentFile = 4125,
    msgCommFailed = 4126,
    msgModuleIdNotFound = 4127,
    msgBadCommandLine = 4128,
    msgConnectionBroken = 4129,
    msgXferMainFailed = 4130,
    msgXferResidentFailed = 4131,
    msgDirMissing = 4132,
    msgXferMainTimeout = 4133,
    msgXferResidentTimeout = 4134,
    msgBlockFailed = 4176,
    msgCMPrepareFailed = 4177,
    msgCMBlockFailed = 4178,
    msgCMFinishFailed = 4179,
    msgCMAbortFailed = 4180,
    msgCMRebootFailed = 4181,
    msgUpdateStarted = 8208,
    msgUpdateSucceeded = 8209,
    msgUpdateFailed = 8210,
    msgUpdateCanceled = 8211,
    msgWarnResident = 12304,
    msgWarnCannotUpdate = 12305,
    msgWarnNoFirmware = 12306,
    msgCancelConfirm = 13568,
    msgLoadSyntax = 16400,
    msgLoadVerification = 16401,
    msgLoadErase = 16402,
    msgLoadWriteAccess = 16403,
    msgLoadAddress = 16404,
    msgLoadInfoBlock = 16405,
    msgLoadModuleType = 16406,
    msgLoadIncompatible = 16407,
    msgLoadCanSlave = 16408,
    msgLoadDataFormat = 16409,
    msgCMUnspecified = 16416,
    msgCMNotReady = 16417,
    msgCMCommand = 16418,
    msgCMData = 16419,
    msgCMProductNumber = 16420,
    msgCMFile = 16421,
    msgCMErase = 16422,
    msgCMProgram = 16423,
    msgModuleFailedWith = 16424,
    msgCMFileName = 16425,
    msgCaptionError = 20496,
    msgCaptionWarning = 20497,
    msgCaptionConfirmation = 20498,
    msgStatusConnecting = 24592,
    msgStatusDisconnecting = 24593,
    msgStatusChecking = 24594,
    msgStatusUpdating = 24595,
    msgStatusSearchingCM = 24596,
    msgStatusClosing = 24597,
    msgStatusFinished = 24598,
    msgSystemMain = 28688,
    msgSystemResident = 28689,
    msgSystemControlModule = 28690,
    msgSystemCanSlave = 28691,
    msgSystemUnknown = 28692,
    msgReportExclusive = 32784,
};

struct ZelFWMessageEntry {
    int Id;
    std::string_view Text;
};

// Every entry of the catalogue, ordered by id.
std::span<const ZelFWMessageEntry> ZelFWMessageCatalogue();

// The catalogue text of an id; the empty text when the id has no entry.
std::string_view ZelFWMessageText(int id);

// One argument of ZelFWFormat: a text for "%s", a number for "%08lX" and its kin.
class ZelFWFormatArg {
public:
    ZelFWFormatArg(std::string_view text) : m_Text(text) {}
    ZelFWFormatArg(const std::string& text) : m_Text(text) {}
    ZelFWFormatArg(const char* text) : m_Text(text != nullptr ? text : "") {}
    ZelFWFormatArg(std::uint32_t number) : m_Number(number), m_IsNumber(true) {}
    ZelFWFormatArg(std::int32_t number) : m_Number(static_cast<std::uint32_t>(number)), m_IsNumber(true) {}

    [[nodiscard]] std::string_view Text() const { return m_Text; }
    [[nodiscard]] std::uint32_t Number() const { return m_Number; }
    [[nodiscard]] bool IsNumber() const { return m_IsNumber; }

private:
    std::string_view m_Text;
    std::uint32_t m_Number = 0;
    bool m_IsNumber = false;
};

// Fills the printf-style placeholders of a catalogue text ("%s", "%08lX", "%%") in order. Only these
// forms occur in the catalogue; arguments are typed, so a text from outside can never be read as a
// format. A placeholder without an argument stays as it is.
std::string ZelFWFormat(std::string_view format, std::initializer_list<ZelFWFormatArg> args);

// The catalogue text of id with its placeholders filled.
std::string ZelFWFormatMessage(int id, std::initializer_list<ZelFWFormatArg> args);
