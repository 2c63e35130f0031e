// The version policy of `plan` and `update`: a file of the revision a module runs is not loaded again,
// and an older one is not loaded, unless the operator allows it.

#include "MliftCommands.hpp"
#include "support/ZelFWModule.hpp"

std::vector<TLeftOutRow> MliftApplyVersionPolicy(MliftOperator& core, const TVersionPolicy& policy) {
    std::vector<TLeftOutRow> leftOut;
    for (const TUpdateRow& row : core.GetUpdateRows()) {
        if (row.Relation == TRevisionRelation::Same && !policy.AllowReinstall) {
            leftOut.push_back({row, "current"});
        } else if (row.Relation == TRevisionRelation::Older && !policy.AllowOlder) {
            leftOut.push_back({row, "older"});
        }
    }
    // Unselected by the module that owns the row: a control module's row belongs to its access point.
    for (const TLeftOutRow& l : leftOut) {
        core.SelectSystem({l.Row.InstrumentName, l.Row.Module->GetModuleID()}, l.Row.System, false);
    }
    return leftOut;
}

std::string MliftPlanNote(TRevisionRelation relation, const std::string& leftOutReason) {
    if (leftOutReason == "current") {
        return "left out: runs this revision already (--allow-reinstall loads it again)";
    }
    if (leftOutReason == "older") {
        return "left out: older than what runs (--allow-older loads it)";
    }
    if (relation == TRevisionRelation::Older) {
        return "older";
    }
    if (relation == TRevisionRelation::Same) {
        return "reinstall";
    }
    return {};
}
