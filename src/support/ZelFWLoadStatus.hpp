#pragma once
// A module loader's state and error as "LOAD:STAT?" reports them, and the control module's errors.

#include <cstdint>
#include <string>

enum eCULoadStatus : std::int32_t {
    culsIdle = 0,
    culsBusyA = 1,
    culsReceiving = 2,
    culsBusyB = 3,
    culsHalted = 4,
};

enum eCULoadError : std::int32_t {
    culeNone = 0,
    culeSyntax = 1,
    culeVerification = 2,
    culeErase = 3,
    culeWriteAccess = 4,
    culeAddress = 5,
    culeInfoBlock = 6,
    culeModuleType = 7,
    culeIncompatible = 8,
    culeCanSlave = 9,
    culeDataFormat = 10,
    culeCMUnspecified = -1,
    culeCMNotReady = -2,
    culeCMCommand = -3,
    culeCMData = -4,
    culeCMProductNumber = -10,
    culeCMFile = -11,
    culeCMErase = -20,
    culeCMProgram = -21,
};

// The catalogue id of an error's text, 0 for culeNone and for values without a text.
int ZelFWLoadErrorMessageId(eCULoadError error);

// The text of an error; empty for culeNone and for values without a text.
std::string ZelFWLoadErrorText(eCULoadError error);
