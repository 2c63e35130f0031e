#pragma once
// The about box: product name, version and the maker's notice, shown through the UI provider.

#include "support/ZelFWUI.hpp"

// What the about box shows for this library.
ZelFWAboutInfo ZelFWAboutContents();

// Shows the about box modally on the main thread; without a UI provider its lines go to standard
// output. Always true.
bool ZelFWShowAbout();
