#pragma once
// Free functions that the whole update library and the operator programs share.

#include "support/ZelFWUI.hpp"

#include <string>

// The product version compiled into the library, "major.minor [build]", e.g. "2.8 [001]".
std::string ZelFWProductVersion();

// Shows a modal message box through the installed UI provider and returns the TModalResult of the
// button that closed it. Without a provider the text is written as one line to standard output and
// the result is 0 (no dialog).
int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                  TMsgDlgButtons buttons);

// Removes one double quote at the start and one at the end, when present.
void ZelFWUnQuoteString(const std::string& in, std::string& out);

// The catalogue text of a message id (the empty text for an id without entry). Returns false only if
// the lookup failed, leaving a single blank in out.
bool ZelFWGetResourceString(int id, std::string& out);
