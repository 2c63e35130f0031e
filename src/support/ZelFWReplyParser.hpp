#pragma once
// The two texts a module sends that the model reads apart: the reply to a command ("RA 0 REV ...") and
// an event record ("EC 10,1700000000,0"). Both come from the instrument, so they are parsed without any
// assumption about their length or content; the fuzz targets feed them arbitrary bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The parts of one command reply, after any channel prefix ("IN" of a CAN slave) is removed.
struct ZelFWParsedReply {
    // The reply began with the tag "RA"; any other tag is a refusal.
    bool Accepted = false;
    // The number after the tag; -1 when there is none.
    int ReplyCode = -1;
    // The module's answer: what follows the number and its blank (the whole rest when there is no
    // blank after the tag).
    std::string Reply;
};

// Splits a reply into tag, code and answer. Never fails: a text of any length and content gives a
// result (a short or garbled one gives Accepted false, ReplyCode -1).
ZelFWParsedReply ZelFWParseReply(const std::string& text);

// The echo check of a command exchange: the part of the command after its last ";" (all of it without
// one), trimmed of blanks at both ends and without its first "?", must occur in the reply, compared
// without regard to letter case.
bool ZelFWReplyEchoes(const std::string& command, const std::string& reply);

// One module event record, "E<type> <number>,<seconds since 1970>,<value>".
struct ZelFWEventRecord {
    // True when the record was at least 7 bytes long; shorter records are ignored by the model.
    bool Valid = false;
    // True when all four items were read; the date-time is then the record's time, otherwise now.
    bool Complete = false;
    char TypeLetter = ' ';
    unsigned long Number = 0;
    std::chrono::system_clock::time_point DateTime{};
    long Value = 0;
};

// Parses a record's bytes. Items that cannot be read stay 0 (the type letter a blank); numbers that do
// not fit their type count as not read. Reads nothing beyond length.
ZelFWEventRecord ZelFWParseEventRecord(const std::uint8_t* bytes, std::size_t length);
