#include "support/ZelFWDiagHelper.hpp"

#include <string_view>

namespace {

// The name starts this far behind the "D" of the list marker "DIX".
constexpr std::size_t kNameOffset = 8;

// The cell of a row by index, or false when the row has fewer cells.
bool CellOf(std::string_view row, std::size_t index, std::string_view& cell) {
    std::size_t from = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t comma = row.find(',', from);
        if (i == index) {
            cell = row.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        from = comma + 1;
    }
}

} // namespace

ZelFWDiagHelper::ZelFWDiagHelper(const ZelFWVariant& data) : m_Data(data) {}

void ZelFWDiagHelper::Parse() {
    if (m_Parsed || m_Data.VarType != (ZELFW_VT_ARRAY | ZELFW_VT_UI1) || m_Data.Dimensions != 1) {
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(m_Data.Bytes.data()), m_Data.Bytes.size());

    const std::size_t marker = text.find("DIX");
    // Without a marker the name is taken from the place it would have behind a marker at the start.
    const std::size_t start = marker == std::string_view::npos ? kNameOffset - 1 : marker + kNameOffset;
    if (start >= text.size()) {
        return;
    }
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
        return;
    }
    std::string name(text.substr(start, comma - start));

    std::vector<std::string> rows;
    const std::size_t firstBreak = text.find('\n');
    if (firstBreak != std::string_view::npos) {
        std::size_t from = firstBreak + 1;
        // A single character left after the last line feed is not a row.
        while (from + 1 < text.size()) {
            const std::size_t lf = text.find('\n', from);
            if (lf == std::string_view::npos) {
                // An unterminated last line of two or more characters is still a row.
                rows.emplace_back(text.substr(from));
                break;
            }
            rows.emplace_back(text.substr(from, lf - from));
            from = lf + 1;
        }
    }
    m_BufName = std::move(name);
    m_Rows = std::move(rows);
    m_Parsed = true;
}

std::string ZelFWDiagHelper::GetBufName() {
    Parse();
    return m_BufName;
}

int ZelFWDiagHelper::GetNumRows() {
    Parse();
    return static_cast<int>(m_Rows.size());
}

int ZelFWDiagHelper::GetNumCols() {
    Parse();
    if (m_Rows.empty()) {
        return 0;
    }
    int count = 1;
    for (char c : m_Rows.front()) {
        count += c == ',' ? 1 : 0;
    }
    return count;
}

bool ZelFWDiagHelper::GetCell(int row, int column, std::string& out) {
    if (row < 0 || column < 0 || row >= GetNumRows()) {
        return false;
    }
    std::string_view cell;
    if (!CellOf(m_Rows[static_cast<std::size_t>(row)], static_cast<std::size_t>(column), cell)) {
        return false;
    }
    out.assign(cell);
    return true;
}
