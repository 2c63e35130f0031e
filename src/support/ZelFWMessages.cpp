/*
 * Holds a table of message texts sorted by numeric id, finds a text by id, and fills its
 * printf-style placeholders from a list of typed arguments. Control runs from ZelFWFormatMessage
 * through ZelFWMessageText, which searches the table, into ZelFWFormat, which builds the result in
 * one pass. The table is a compile-time constant and the functions keep no other state, so they
 * need no order of calls and no lock. An id without an entry is no error here: it gives an empty
 * text.
 */
#include "support/ZelFWMessages.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Ordered by id, so that a lookup is a binary search.
constexpr std::array<ZelFWMessageEntry, 73> kCatalogue{{
    {4112, "Unspecified error, please restart the application"},
    {4113, "An error with code 0x%08lX occured"},
    {4114, "Module %s encountered an error: %s"},
    {4115, "Failed to connect to instrument"},
    {4116, "Failed to disconnect from instrument"},
    {4117,
     "There is no valid path for firmware files specified.\nPlease configure manually or delete INI-file!"},
    {4118, "Error accessing INI-file"},
    {4119, "The instrument name already exists.\nPlease enter a different name."},
    {4120, "The instrument address already exists.\nPlease enter a different address."},
    {4121, "The instrument name is invalid"},
    {4122, "The instrument address is invalid"},
    {4123, "No firmware file found in the configured directory"},
    {4124, "The configured directory does not contain a matching firmware file\n to update main firmware of "
           "module %s"},
    {4125,
     "The configured directory does not contain a matching firmware file\n to update resident firmware of "
     "module %s"},
    {4126, "Communication failed"},
    {4127, "Module ID not found"},
    {4128, "Bad commandline parameter"},
    {4129, "Module connection broken"},
    {4130, "Transfer to main system failed"},
    {4131, "Transfer to resident system failed"},
    {4132, "The specified directory does not exist"},
    {4133, "Transfer to main system timed out"},
    {4134, "Transfer to resident system timed out"},
    {4176, "Failed to download data block"},
    {4177, "Failed to prepare update of Control Module"},
    {4178, "Failed to download data block to Control Module"},
    {4179, "Failed to finalize update of Control Module"},
    {4180, "Failed to abort update of Control Module"},
    {4181, "Failed to reboot Control Module"},
    {8208, "Update of %s firmware on %s started (%s %s --> %s %s, \"%s\")"},
    {8209, "Update of %s firmware on %s succeeded"},
    {8210, "Update of %s firmware on %s failed"},
    {8211, "Update of %s firmware on %s canceled"},
    {12304, "Module %s is operating in resident system"},
    {12305, "Module %s cannot be updated"},
    {12306, "Module %s has no firmware! \nUpdate this module first before updating any other module."},
    {13568, "Canceling an update in progress might leave your device\nwith incomplete firmware that is not "
            "operable!\n\nCancel the update?"},
    {16400, "Syntax error"},
    {16401, "Verification failed"},
    {16402, "Erase failed"},
    {16403, "No write access"},
    {16404, "Invalid address"},
    {16405, "Invalid info block"},
    {16406, "Invalid module type"},
    {16407, "Firmware is not compatible with hardware"},
    {16408, "Communication to CAN-Slave failed"},
    {16409, "Unknown data format"},
    {16416, "Unspecified error of Control Module"},
    {16417, "Control Module not ready"},
    {16418, "Invalid command for Control Module"},
    {16419, "Invalid data for Control Module"},
    {16420, "Invalid product number for Control Module"},
    {16421, "Invalid file for Control Module"},
    {16422, "Erasing of Control Module firmware failed"},
    {16423, "Programming of Control Module firmware failed"},
    {16424, "Module %s failed with: %s"},
    {16425, "The file name cannot be sent to the Control Module: it must not contain double quotes, "
            "semicolons, commas, backslashes or control characters. Rename the file and try again."},
    {20496, "Error"},
    {20497, "Warning"},
    {20498, "Confirmation"},
    {24592, "Connecting to instrument %s..."},
    {24593, "Disconnecting from instrument %s..."},
    {24594, "Checking firmware of %s..."},
    {24595, "Updating firmware, please wait..."},
    {24596, "Searching for Control Module..."},
    {24597, "Disconnecting from instrument..."},
    {24598, "Update finished"},
    {28688, "Main"},
    {28689, "Resident"},
    {28690, "Control Module"},
    {28691, "CAN Slave"},
    {28692, "Unknown"},
    {32784, "Failed to open protocol file with exclusive access"},
}};

// The array size must grow with each new entry. One entry too many does not compile, and a size
// set too large leaves a trailing entry with id 0, which breaks the order and fails this check.
static_assert(std::is_sorted(kCatalogue.begin(), kCatalogue.end(),
                             [](const ZelFWMessageEntry& a, const ZelFWMessageEntry& b) {
                                 // Strict comparison lets two equal ids pass the check; the lookup
                                 // would then return the first of them.
                                 return a.Id < b.Id;
                             }));

} // namespace

// The span refers to the static table, so it stays valid for the life of the program.
std::span<const ZelFWMessageEntry> ZelFWMessageCatalogue() {
    return kCatalogue;
}

// The returned view points at a string literal, so callers may keep it without copying.
std::string_view ZelFWMessageText(int id) {
    const auto* it = std::lower_bound(kCatalogue.begin(), kCatalogue.end(), id,
                                      [](const ZelFWMessageEntry& e, int key) { return e.Id < key; });
    // The search yields the first entry not below the id, which need not be a match: 4135 lands on
    // 4176 and gives the empty text, while 40000 lands on the end, which must not be dereferenced.
    if (it == kCatalogue.end() || it->Id != id) {
        return {};
    }
    return it->Text;
}

std::string ZelFWFormat(std::string_view format, std::initializer_list<ZelFWFormatArg> args) {
    std::string out;
    // The extra 64 characters are only a guess at the arguments' length that saves reallocations;
    // longer results still grow.
    out.reserve(format.size() + 64);
    const auto* next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Tested before any argument is looked at, so a doubled percent sign uses none up.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // A conversion: flags, width and length modifiers up to the conversion letter.
        std::size_t end = i + 1;
        while (end < format.size() &&
               std::string_view("0123456789-+ #lh").find(format[end]) != std::string_view::npos) {
            ++end;
        }
        // Also catches a format that ends inside a placeholder, such as a lone trailing "%"; there
        // is then no conversion letter to copy, hence the 0 in the length.
        if (end >= format.size() || next == args.end()) {
            out.append(format.substr(i, end - i + (end < format.size() ? 1 : 0)));
            i = end;
            continue;
        }
        const char conv = format[end];
        // Arguments are taken strictly by position and surplus ones are ignored. The argument's
        // kind is not checked: a number given to "%s" adds nothing, and a text given to "%08lX"
        // prints as 00000000.
        const ZelFWFormatArg& arg = *next++;
        if (conv == 's') {
            out.append(arg.Text());
        } else if (conv == 'X' || conv == 'x' || conv == 'u' || conv == 'd') {
            // Rebuild a safe numeric conversion from the flags and width only.
            std::string conversion = "%";
            for (std::size_t k = i + 1; k < end; ++k) {
                // The length modifiers must go because the value is passed as int or unsigned;
                // with "l" left in, snprintf would read a long. So "%08lX" becomes "%08X", and 31
                // prints as 0000001F.
                if (format[k] != 'l' && format[k] != 'h') {
                    conversion.push_back(format[k]);
                }
            }
            char buf[64];
            if (conv == 'd') {
                conversion.push_back('d');
                // Number() holds signed values as unsigned 32-bit; the cast brings the sign back,
                // so 0xFFFFFFFF prints as -1.
                std::snprintf(buf, sizeof buf, conversion.c_str(), static_cast<int>(arg.Number()));
            } else {
                conversion.push_back(conv);
                std::snprintf(buf, sizeof buf, conversion.c_str(), static_cast<unsigned>(arg.Number()));
            }
            out.append(buf);
        } else {
            // An unsupported conversion letter is copied unchanged, yet its argument is already
            // used up, so the next placeholder gets the following one.
            out.append(format.substr(i, end - i + 1));
        }
        // Leaves i on the conversion letter; the loop's own increment then steps past it.
        i = end;
    }
    return out;
}

// For id 4114 with the arguments "A" and "Erase failed" the result is "Module A encountered an
// error: Erase failed". An unknown id gives an empty string whatever the arguments are.
std::string ZelFWFormatMessage(int id, std::initializer_list<ZelFWFormatArg> args) {
    return ZelFWFormat(ZelFWMessageText(id), args);
}
