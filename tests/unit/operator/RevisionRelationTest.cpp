// Where a firmware file stands to what a module runs: the catalogue's byte order of revisions, the
// build only when both sides have one, and nothing claimed when a revision is not known.

#include "operator/MliftTypes.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

struct RelationCase {
    const char* Name;
    const char* FileRev;
    const char* FileBuild;
    const char* CurrentRev;
    const char* CurrentBuild;
    TRevisionRelation Want;
};

class RevisionRelation : public ::testing::TestWithParam<RelationCase> {};

TEST_P(RevisionRelation, FollowsTheCataloguesOrder) {
    const RelationCase& c = GetParam();
    EXPECT_EQ(MliftCompareRevisions(c.FileRev, c.FileBuild, c.CurrentRev, c.CurrentBuild), c.Want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RevisionRelation,
    ::testing::Values(
        RelationCase{"Same", "A.01.00", "0100", "A.01.00", "0100", TRevisionRelation::Same},
        RelationCase{"Newer", "A.01.01", "0101", "A.01.00", "0100", TRevisionRelation::Newer},
        RelationCase{"Older", "A.00.99", "0200", "A.01.00", "0100", TRevisionRelation::Older},
        // Byte order, as the catalogue sorts: a last part of 10 comes before one of 9.
        RelationCase{"TenBeforeNine", "A.01.10", "", "A.01.9", "", TRevisionRelation::Older},
        RelationCase{"NewerBuild", "A.01.00", "0101", "A.01.00", "0100", TRevisionRelation::Newer},
        RelationCase{"OlderBuild", "A.01.00", "0099", "A.01.00", "0100", TRevisionRelation::Older},
        // A control module reports no build, and its files carry none.
        RelationCase{"BuildOnOneSideOnly", "A.01.00", "0101", "A.01.00", "", TRevisionRelation::Same},
        RelationCase{"ModuleRevisionUnknown", "A.01.00", "0100", "", "", TRevisionRelation::Unknown},
        RelationCase{"FileRevisionUnknown", "", "", "A.01.00", "0100", TRevisionRelation::Unknown}),
    [](const ::testing::TestParamInfo<RelationCase>& p) { return p.param.Name; });

} // namespace
