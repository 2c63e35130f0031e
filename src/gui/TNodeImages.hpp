#pragma once
// The images of the instrument tree, by the index that tells what a node is.

#include <QIcon>

enum TNodeImage : int {
    niRoot = 0,
    niInstrumentOffline = 1,
    niInstrumentConnected = 2,
    niInstrumentSelected = 3,
    niModule = 4,
    niModuleSelected = 5,
    niBootModule = 6,
    niNeedsRefresh = 7,
};

QIcon NodeImage(int index);
// Toolbar pictures, drawn rather than shipped so that they scale with the screen.
QIcon ToolImage(const QString& name);
