#pragma once
// A diagnostic list as a module sends it on its "DI" channel: a first line that names the buffer, then
// one row per line with comma-separated cells. The list is parsed on first use.

#include "support/ZelFWVariant.hpp"

#include <string>
#include <vector>

class ZelFWDiagHelper {
public:
    explicit ZelFWDiagHelper(const ZelFWVariant& data);
    virtual ~ZelFWDiagHelper() = default;

    ZelFWDiagHelper(const ZelFWDiagHelper&) = delete;
    ZelFWDiagHelper& operator=(const ZelFWDiagHelper&) = delete;

    // Parses once; a list that could not be parsed is tried again on every later call.
    void Parse();
    std::string GetBufName();
    int GetNumRows();
    // The number of cells of the first row; 0 without rows.
    int GetNumCols();
    // False when the row or the cell does not exist; out is then unchanged.
    bool GetCell(int row, int column, std::string& out);

private:
    ZelFWVariant m_Data;
    bool m_Parsed = false;
    std::string m_BufName;
    std::vector<std::string> m_Rows;
};
