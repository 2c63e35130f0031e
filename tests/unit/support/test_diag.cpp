// Diagnostic lists as modules send them on their "DI" channel.

#include "support/ZelFWDiagHelper.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The bytes are copied without a terminating zero, so the parser has to rely on the length of the
// array.
ZelFWVariant List(const std::string& text) {
    return ZelFWVariant::ByteArray({text.begin(), text.end()});
}

// Rows may differ in length; Cols is the number of cells in the first row, or 0 without rows.
struct DiagCase {
    const char* Name;
    std::string Text;
    std::string BufName;
    std::vector<std::vector<std::string>> Rows; // cells of every row
    int Cols;
};
void PrintTo(const DiagCase& c, std::ostream* os) {
    *os << c.Name;
}

class DiagLists : public ::testing::TestWithParam<DiagCase> {};

TEST_P(DiagLists, NameRowsAndCells) {
    const DiagCase& c = GetParam();
    ZelFWDiagHelper list(List(c.Text));
    EXPECT_EQ(list.GetBufName(), c.BufName);
    ASSERT_EQ(list.GetNumRows(), static_cast<int>(c.Rows.size()));
    EXPECT_EQ(list.GetNumCols(), c.Cols);
    for (std::size_t r = 0; r < c.Rows.size(); ++r) {
        for (std::size_t col = 0; col < c.Rows[r].size(); ++col) {
            // An empty cell must overwrite this text, so it can be told from a refused read, which
            // leaves the output alone.
            std::string cell = "stale";
            EXPECT_TRUE(list.GetCell(static_cast<int>(r), static_cast<int>(col), cell)) << r << "," << col;
            EXPECT_EQ(cell, c.Rows[r][col]) << r << "," << col;
        }
        std::string cell = "unchanged";
        // The first index past a row's own cells is refused, even where another row is longer.
        EXPECT_FALSE(list.GetCell(static_cast<int>(r), static_cast<int>(c.Rows[r].size()), cell));
        EXPECT_EQ(cell, "unchanged");
    }
}

// The name starts eight characters after the beginning of DIX and ends at the comma: in
// xxDIXabcdeREVB the marker is at 2 and the name at 10. Without a marker it starts at 7. The rest
// of the first line is skipped. An empty line counts as a row with one empty cell, whereas a
// single character left after the last line break makes no row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagLists,
    ::testing::Values(
        DiagCase{"RevisionHistory",
                 "DIX12345REVB,3,x\n100,A.01.02\n200,A.01.05\n",
                 "REVB",
                 {{"100", "A.01.02"}, {"200", "A.01.05"}},
                 2},
        DiagCase{"EmptyCell", "DIX.....REVS,\na,,bc\n", "REVS", {{"a", "", "bc"}}, 3},
        // The last one-character cell is a cell like any other.
        DiagCase{"ShortLastCell", "DIX.....REVS,\na,b,c\n", "REVS", {{"a", "b", "c"}}, 3},
        DiagCase{"RowWithoutComma", "DIX.....REVS,\nabc\n", "REVS", {{"abc"}}, 1},
        DiagCase{"NoMarker", "1234567NAME,rest\n1,2\n", "NAME", {{"1", "2"}}, 2},
        DiagCase{"MarkerLaterInLine", "xxDIXabcdeREVB,\n5,6\n", "REVB", {{"5", "6"}}, 2},
        DiagCase{"EmptyLineInTheMiddle", "DIX.....REVB,\n\n7,8\n", "REVB", {{""}, {"7", "8"}}, 1},
        DiagCase{"UnterminatedLastLine", "DIX.....REVB,\n1,2\n3,4", "REVB", {{"1", "2"}, {"3", "4"}}, 2},
        DiagCase{"OneCharacterTail", "DIX.....REVB,\n1,2\nx", "REVB", {{"1", "2"}}, 2},
        DiagCase{"HeaderOnly", "DIX.....REVB,", "REVB", {}, 0}));

TEST(DiagList, WithoutCommaItNeverParsesAndStaysEmpty) {
    ZelFWDiagHelper list(List("DIX.....REVB\n1\n2\n"));
    // The second round shows that asking again after a failed parse gives the same empty answers,
    // not rows from a half-finished attempt.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(list.GetBufName(), "");
        EXPECT_EQ(list.GetNumRows(), 0);
        EXPECT_EQ(list.GetNumCols(), 0);
    }
    std::string cell = "unchanged";
    EXPECT_FALSE(list.GetCell(0, 0, cell));
    EXPECT_EQ(cell, "unchanged");
}

TEST(DiagList, OnlyOneDimensionalByteArraysAreLists) {
    ZelFWVariant text = List("DIX.....REVB,\n1,2\n");
    // The bytes stay a valid list; only the type tag changes, so the refusal must come from the
    // tag. The next variant does the same with the number of dimensions.
    text.VarType = ZELFW_VT_BSTR;
    ZelFWVariant twoDims = List("DIX.....REVB,\n1,2\n");
    twoDims.Dimensions = 2;
    for (const ZelFWVariant& v : {text, twoDims, ZelFWVariant{}}) {
        ZelFWDiagHelper list(v);
        EXPECT_EQ(list.GetBufName(), "");
        EXPECT_EQ(list.GetNumRows(), 0);
    }
}

TEST(DiagList, OutOfRangeIndicesAreRefused) {
    ZelFWDiagHelper list(List("DIX.....REVB,\n1,2\n"));
    std::string cell = "unchanged";
    // The list has one row, so row 1 is the first index past the end.
    EXPECT_FALSE(list.GetCell(1, 0, cell));
    EXPECT_FALSE(list.GetCell(-1, 0, cell));
    EXPECT_FALSE(list.GetCell(0, -1, cell));
    EXPECT_EQ(cell, "unchanged");
}

} // namespace
