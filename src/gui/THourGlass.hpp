#pragma once
// A scoped busy cursor. Long operations nest (a connect checks every module, each check shows its own
// hourglass), so a process-wide count keeps the busy cursor until the outermost one ends.

class THourGlass {
public:
    THourGlass();
    ~THourGlass();
    THourGlass(const THourGlass&) = delete;
    THourGlass& operator=(const THourGlass&) = delete;

    // How many hourglasses are alive; the busy cursor shows while this is above 0.
    static int Count();
};
