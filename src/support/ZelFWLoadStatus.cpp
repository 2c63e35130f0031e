/*
 * Maps a load error code to a message number, and through that number to its text.
 */
#include "support/ZelFWLoadStatus.hpp"

#include "support/ZelFWMessages.hpp"

int ZelFWLoadErrorMessageId(eCULoadError error) {
    const int v = static_cast<int>(error);
    if (v >= culeSyntax && v <= culeDataFormat) {
        // Messages from msgLoadSyntax on must keep the numeric order of the error codes:
        // culeSyntax gives offset 0, the next value offset 1.
        return msgLoadSyntax + (v - culeSyntax);
    }
    switch (error) {
    case culeCMUnspecified:
        return msgCMUnspecified;
    case culeCMNotReady:
        return msgCMNotReady;
    case culeCMCommand:
        return msgCMCommand;
    case culeCMData:
        return msgCMData;
    case culeCMProductNumber:
        return msgCMProductNumber;
    case culeCMFile:
        return msgCMFile;
    case culeCMErase:
        return msgCMErase;
    case culeCMProgram:
        return msgCMProgram;
    default:
        return 0;
    }
}

std::string ZelFWLoadErrorText(eCULoadError error) {
    const int id = ZelFWLoadErrorMessageId(error);
    // An id of 0 marks a code without a message, which yields an empty string without a lookup.
    return id != 0 ? std::string(ZelFWMessageText(id)) : std::string();
}
