// MliftOperator: selecting modules and systems, the files proposed from the catalogue, files chosen by
// hand, and the update list built from the modules' selections.

#include "operator/MliftOperatorImpl.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWReporter.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace {

// Callers pass a module's list pointer straight from its getter; a null one is skipped.
void ClearList(std::vector<std::string>* list) {
    if (list != nullptr) {
        list->clear();
    }
}

// The catalogue's type string holds six-character codes run together; a module fits when one of them
// is its type.
bool TypeListHas(const std::string& types, const std::string& type) {
    // Only a full six-character type can match a code, so the type cut from a shorter module ID
    // fits no file.
    if (type.size() != 6) {
        return false;
    }
    // Stepping by six compares whole codes only. In "111222333444" the codes at 0 and 6 are
    // tested, so "222333" does not match although it occurs in the text; a tail shorter than six
    // characters is ignored.
    for (std::size_t i = 0; i + 6 <= types.size(); i += 6) {
        if (types.compare(i, 6, type) == 0) {
            return true;
        }
    }
    return false;
}

// The pair of keys under which the catalogue files a system's firmware; CheckFile and
// ProposedFiles both take it from KindOf.
struct FileKind {
    TFWFileType Type;
    TFWFileSystem System;
};

// A control module shares fwsMain with a module's main system, so the file type is what tells the
// two apart. The return after the switch catches a value outside the enumeration and treats it as
// Main.
FileKind KindOf(TUpdateSystem system) {
    switch (system) {
    case TUpdateSystem::Main:
        return {fwtModule, fwsMain};
    case TUpdateSystem::Resident:
        return {fwtModule, fwsResident};
    case TUpdateSystem::CanSlave:
        return {fwtModule, fwsCanSlave};
    case TUpdateSystem::ControlModule:
        return {fwtControlModule, fwsMain};
    }
    return {fwtModule, fwsMain};
}

// Words for the mismatch message of CheckFile; a header whose system is not listed here reads as
// "unknown".
const char* FileSystemText(TFWFileSystem s) {
    switch (s) {
    case fwsMain:
        return "main";
    case fwsResident:
        return "resident";
    case fwsCanSlave:
        return "CAN slave";
    case fwsBoot:
        return "boot";
    default:
        return "unknown";
    }
}

} // namespace

// An ID shorter than six characters comes back whole, since substr stops at the end of the string.
std::string MliftOperator::Impl::ModuleType(ZelFWModule* module) {
    return module->GetModuleID().substr(0, 6);
}

// A slash anywhere marks the name as a path and leaves it alone. With the directory "/fw", "a.bin"
// becomes "/fw/a.bin" while "sub/a.bin" stays as it is. Without a catalogue, or with an empty
// directory, a bare name is returned unchanged.
std::string MliftOperator::Impl::FullPath(const std::string& name) const {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string dir = m_Catalogue ? m_Catalogue->GetFWDirectory() : std::string();
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir + name;
}

// Fills in the target of a boot module that does not report one, because the file search needs it.
// A module of another class, or one whose target is known, is left as it is.
void MliftOperator::Impl::AssumeBootTarget(ZelFWModule* module) {
    auto* boot = dynamic_cast<MliftBootModule*>(module);
    if (boot == nullptr || !boot->GetTarget().empty() || !m_Catalogue) {
        return;
    }
    // The set folds files for the same target together: three files for one target still count as
    // one candidate, while files for two targets leave the choice open and the target empty.
    std::set<std::string> targets;
    for (const auto& f : m_Catalogue->GetEntries()) {
        if (f.FileType == fwtModule && f.FileSystem == fwsCanSlave && f.GetFileType() == ModuleType(module)) {
            targets.insert(f.GetFileTarget());
        }
    }
    if (targets.size() == 1) {
        boot->AssumeTarget(*targets.begin());
    }
}

// Drops the old selection before it looks for a new one, so a failed search leaves the module
// unselected instead of holding an earlier file. This also discards a file chosen by hand. On
// success the first file of the catalogue's answer is the chosen one.
ZelFWResult MliftOperator::Impl::SelectMainUpdate(ZelFWModule* module, bool select) {
    // Has to come before the search below, which asks for files by GetTarget.
    AssumeBootTarget(module);
    const bool can = module->GetIsCanSlave();
    module->SetDoMainUpdate(false);
    ClearList(module->GetMainFileList());
    module->MainFileIndex = -1;
    if (!select) {
        return 0;
    }
    // A CAN slave has its own firmware kind but uses the main flag, list and index, so later code
    // tells the two apart by GetIsCanSlave.
    const ZelFWResult r =
        m_Catalogue->GetFileList(fwtModule, can ? fwsCanSlave : fwsMain, module->GetTarget(),
                                 ModuleType(module), module->GetMainFileList(), false, true);
    if (r >= 0 && !module->GetMainFileList()->empty()) {
        module->SetDoMainUpdate(true);
        module->MainFileIndex = 0;
        return 0;
    }
    // An error from the catalogue and an empty answer end alike: a warning in the report and the
    // code that callers treat as "no file", not as a reason to stop.
    ZelFWReporter::Instance()->WarningMessage(ZelFWFormatMessage(msgNoMainFile, {module->GetModuleID()}));
    return ZELFW_E_NO_FW_FILE;
}

ZelFWResult MliftOperator::Impl::SelectResidentUpdate(ZelFWModule* module, bool select) {
    // A CAN slave has no resident selection here; the call succeeds without touching anything,
    // which is why SelectSystem rejects this combination itself.
    if (module->GetIsCanSlave()) {
        return 0;
    }
    module->SetDoResidentUpdate(false);
    ClearList(module->GetResidentFileList());
    module->ResidentFileIndex = -1;
    if (!select) {
        return 0;
    }
    // A module that runs its resident system cannot write it.
    if (!module->GetRunsResident()) {
        const ZelFWResult r =
            m_Catalogue->GetFileList(fwtModule, fwsResident, module->GetTarget(), ModuleType(module),
                                     module->GetResidentFileList(), false, true);
        if (r >= 0 && !module->GetResidentFileList()->empty()) {
            module->SetDoResidentUpdate(true);
            module->ResidentFileIndex = 0;
            return 0;
        }
    }
    // Reached when no file was found and also when the module runs its resident system, so both
    // cases give the same warning and code.
    ZelFWReporter::Instance()->WarningMessage(ZelFWFormatMessage(msgNoResidentFile, {module->GetModuleID()}));
    return ZELFW_E_NO_FW_FILE;
}

// Works like SelectMainUpdate for the control module behind an access point, except that the files
// are looked up by product and without a target.
ZelFWResult MliftOperator::Impl::SelectControlModule(ZelFWModule* cap, bool select) {
    cap->DoTessaroUpdate = false;
    ClearList(cap->GetTessaroFileList());
    cap->TessaroFileIndex = -1;
    if (!select) {
        return 0;
    }
    std::string id;
    bool ok = false;
    bool has = false;
    cap->HasTessaro(MliftOperator::kControlModuleQueryMs, has, false);
    cap->TessaroID(MliftOperator::kControlModuleQueryMs, id, false, ok);
    // With neither a control module reported nor an identification read, there is nothing to
    // search for; this return writes no warning.
    if (!has && id.empty()) {
        return ZELFW_E_NO_FW_FILE;
    }
    // The product is the part before the colon: "AB12:7" gives "AB12". Without a colon find
    // returns npos and the whole identification is kept.
    const std::string product = id.substr(0, id.find(':'));
    const ZelFWResult r = m_Catalogue->GetFileList(fwtControlModule, fwsMain, "", product,
                                                   cap->GetTessaroFileList(), false, true);
    if (r >= 0 && !cap->GetTessaroFileList()->empty()) {
        cap->DoTessaroUpdate = true;
        cap->TessaroFileIndex = 0;
        return 0;
    }
    ZelFWReporter::Instance()->WarningMessage(ZelFWFormatMessage(msgNoMainFile, {id}));
    return ZELFW_E_NO_FW_FILE;
}

// Resets the three systems together. In ModInfo only the selection bits are cleared, so whatever
// else it holds survives.
void MliftOperator::Impl::ClearSelection(ZelFWModule* module) {
    module->SetDoMainUpdate(false);
    module->SetDoResidentUpdate(false);
    module->DoTessaroUpdate = false;
    module->MainFileIndex = module->ResidentFileIndex = module->TessaroFileIndex = -1;
    ClearList(module->GetMainFileList());
    ClearList(module->GetResidentFileList());
    ClearList(module->GetTessaroFileList());
    module->ModInfo &= ~kSelectionBits;
}

// Tries both systems even when the first has no file, and returns the first failure. A module
// without a main file but with a resident one therefore ends up selected for resident although the
// result is ZELFW_E_NO_FW_FILE.
ZelFWResult MliftOperator::Impl::SelectModule(ZelFWModule* module, bool select) {
    ZelFWResult result = SelectMainUpdate(module, select);
    // Skipping a module that runs its resident system here spares the operator the warning
    // SelectResidentUpdate would write for it.
    if (!module->GetIsCanSlave() && !module->GetRunsResident()) {
        const ZelFWResult r = SelectResidentUpdate(module, select);
        if (result >= 0) {
            result = r;
        }
    }
    return result;
}

// Compares the file's header with what the module needs and stops at the first mismatch, which it
// describes in why. The revision and build are handed out only when every test has passed; callers
// that do not want them pass null.
ZelFWResult MliftOperator::Impl::CheckFile(const std::string& path, ZelFWModule* module, TUpdateSystem system,
                                           std::string& why, std::string* rev, std::string* build) {
    TFWFileType type = fwtUnknown;
    TFWFileSystem fs = fwsUnknown;
    std::string target, types, fileRev, fileBuild;
    const ZelFWResult r = ZelFWFilesInfo::FileInfo(path, type, fs, target, types, fileRev, fileBuild);
    if (r < 0) {
        std::string text;
        ZelFWReporter::ErrorText(r, text);
        why = "firmware file " + path + " cannot be read: " + text;
        return r;
    }
    const FileKind want = KindOf(system);
    const std::string id = module->GetModuleID();
    // A control module is matched by file type and product alone. The product read from the module
    // must equal the header's type string as a whole; an unreadable identification gives an empty
    // product and is refused.
    if (system == TUpdateSystem::ControlModule) {
        std::string cmId;
        bool ok = false;
        module->TessaroID(MliftOperator::kControlModuleQueryMs, cmId, false, ok);
        const std::string product = cmId.substr(0, cmId.find(':'));
        if (type != fwtControlModule) {
            why = "firmware file " + path + " is not control-module firmware";
            return ZELFW_E_NO_FW_FILE;
        }
        if (product.empty() || types != product) {
            why = "firmware file " + path + " is for product " + types + ", the control module of " + id +
                  " is " + (product.empty() ? std::string("unknown") : product);
            return ZELFW_E_NO_FW_FILE;
        }
    } else {
        if (type != fwtModule) {
            why = "firmware file " + path + " is not module firmware";
            return ZELFW_E_NO_FW_FILE;
        }
        if (fs != want.System) {
            why = "firmware file " + path + " holds " + FileSystemText(fs) + " firmware, module " + id +
                  " needs " + FileSystemText(want.System) + " firmware";
            return ZELFW_E_NO_FW_FILE;
        }
        // One file may serve several module types, so the module's type need only be among the
        // codes in the header.
        if (!TypeListHas(types, ModuleType(module))) {
            why = "firmware file " + path + " is for module type " + types + ", module " + id +
                  " is of type " + ModuleType(module);
            return ZELFW_E_NO_FW_FILE;
        }
        // The targets must be equal, so a file without a target fits only a module whose target is
        // empty too.
        if (target != module->GetTarget()) {
            why = "firmware file " + path + " is for target \"" + target + "\", module " + id +
                  " has target \"" + module->GetTarget() + "\"";
            return ZELFW_E_NO_FW_FILE;
        }
    }
    if (rev != nullptr) {
        *rev = fileRev;
    }
    if (build != nullptr) {
        *build = fileBuild;
    }
    return 0;
}

// Builds the rows anew from the flags, lists and indexes kept in the modules, which are the real
// selection; the rows are only a view of it. Whatever changes a selection has to call this
// afterwards, or the list and HasSelection lag behind.
void MliftOperator::Impl::BuildUpdateList() {
    if (m_Run.IsUpdating()) {
        // The run works through its own rows; modules leave and come back under their other identifier
        // as part of it, which must not cost them their rows.
        return;
    }
    // The new rows are gathered aside because the old ones are still needed at the end, to find
    // modules that have gone.
    std::vector<TUpdateRow> rows;
    std::set<ZelFWModule*> present;
    auto addRow = [&](Entry& e, ZelFWModule* module, TUpdateSystem system,
                      const std::vector<std::string>* list, int index, const std::string& text) {
        TUpdateRow row;
        // The counter runs on from one rebuild to the next, so a selection that stays gets a new
        // Id each time; an Id kept from an earlier list finds no row.
        row.Id = m_NextRowId++;
        row.Instrument = e.Instrument.get();
        row.Module = module;
        row.InstrumentName = e.Name;
        row.ModuleText = text;
        row.System = system;
        // An index of -1 or one past the end leaves File empty. The file's revision is then empty
        // as well, and the row's relation becomes Unknown.
        if (list != nullptr && index >= 0 && index < static_cast<int>(list->size())) {
            row.File = FullPath((*list)[static_cast<std::size_t>(index)]);
            std::string why;
            // The result is not used: a file that no longer passes keeps its row, but its revision
            // and build stay empty.
            CheckFile(row.File, module, system, why, &row.FileRev, &row.FileBuild);
        }
        // The current revision is read from the system the row will replace. A CAN slave falls
        // under default, since its firmware counts as the main one; a control module gives a
        // revision but no build.
        switch (system) {
        case TUpdateSystem::Resident:
            module->GetResidentRev(row.OldRev, false);
            module->GetResidentBuild(row.OldBuild, false);
            break;
        case TUpdateSystem::ControlModule: {
            bool ok = false;
            module->TessaroRevision(MliftOperator::kControlModuleQueryMs, row.OldRev, false, ok);
            break;
        }
        default:
            module->GetMainRev(row.OldRev, false);
            module->GetMainBuild(row.OldBuild, false);
            break;
        }
        // Needs both the file's and the module's values, so it follows the reads above.
        row.Relation = MliftCompareRevisions(row.FileRev, row.FileBuild, row.OldRev, row.OldBuild);
        rows.push_back(std::move(row));
    };
    for (auto& e : m_Instruments) {
        ZelFWInstrument* instrument = e.Instrument.get();
        // Modules of a disconnected instrument do not enter present, so the loop at the end clears
        // the selection of those that had a row.
        if (!instrument->GetInstrumentConnected()) {
            continue;
        }
        for (ZelFWModule* module : ModulesOf(e)) {
            present.insert(module);
            const std::string id = module->GetModuleID();
            // Collects which systems got a row: a module selected for main and resident ends with
            // 0x2000 + 0x1000 = 0x3000.
            std::int32_t bits = 0;
            // The order of these three tests is the order of a module's rows in the list: control
            // module, main or CAN slave, resident.
            if (module->IsCAP && module->DoTessaroUpdate) {
                std::string cmId;
                bool ok = false;
                module->TessaroID(MliftOperator::kControlModuleQueryMs, cmId, false, ok);
                addRow(e, module, TUpdateSystem::ControlModule, module->GetTessaroFileList(),
                       module->TessaroFileIndex, cmId);
                bits |= 0x4000;
            }
            if (module->GetDoMainUpdate()) {
                addRow(e, module, module->GetIsCanSlave() ? TUpdateSystem::CanSlave : TUpdateSystem::Main,
                       module->GetMainFileList(), module->MainFileIndex, id);
                bits |= 0x2000;
            }
            if (module->GetDoResidentUpdate()) {
                addRow(e, module, TUpdateSystem::Resident, module->GetResidentFileList(),
                       module->ResidentFileIndex, id);
                bits |= 0x1000;
            }
            if (bits != 0) {
                module->ModInfo = bits;
            }
        }
    }
    // A module that had a row and is no longer there (its instrument disconnected, it left the
    // directory, or it did not come back from the last run) loses its selection: otherwise it would
    // be updated by a later run the moment it returned, without anyone having seen it selected.
    for (const TUpdateRow& old : m_Rows) {
        if (present.count(old.Module) == 0) {
            ClearSelection(old.Module);
        }
    }
    // Replaces the whole vector, so pointers and references to earlier rows end here. The listener
    // is told afterwards and can already read the new list.
    m_Rows = std::move(rows);
    if (m_pListener != nullptr) {
        m_pListener->OnUpdateListChanged();
    }
}

ZelFWResult MliftOperator::Impl::SelectInstruments(const std::vector<std::string>& names,
                                                   std::optional<bool> select) {
    ZelFWResult result = 0;
    for (const std::string& name : names) {
        Entry* e = FindEntry(name);
        if (e == nullptr || !e->Instrument->GetInstrumentConnected()) {
            continue; // an instrument that is not connected is left alone
        }
        // Without a value for select each instrument is toggled by whether it has rows. The rows
        // are not rebuilt inside this loop, so a name given twice is switched in the same
        // direction both times, not back again.
        const ZelFWResult r = SelectInstrument(*e, select.value_or(!HasSelection(*e)));
        // A missing file is no reason to leave the remaining instruments out; the first such
        // result is remembered and returned. Other errors end the loop at once.
        if (r < 0 && r != ZELFW_E_NO_FW_FILE) {
            return r;
        }
        if (result >= 0 && r < 0) {
            result = r;
        }
    }
    return result;
}

// Looks at the rows, not at the modules' flags, and so answers for the time of the last
// BuildUpdateList.
bool MliftOperator::Impl::HasSelection(Entry& entry) {
    return std::any_of(m_Rows.begin(), m_Rows.end(),
                       [&](const TUpdateRow& r) { return r.Instrument == entry.Instrument.get(); });
}

// Changes only the modules; the public methods rebuild the rows once it returns.
ZelFWResult MliftOperator::Impl::SelectInstrument(Entry& entry, bool select) {
    if (m_Run.IsUpdating()) {
        return ZELFW_E_CONNECT;
    }
    ZelFWResult result = 0;
    for (ZelFWModule* module : ModulesOf(entry)) {
        // A module that is part of another has no node in the tree: selecting its instrument must
        // not select what the operator cannot see. It is updated only when named.
        if (module->GetMode() == mmPartOfAnother) {
            continue;
        }
        ZelFWResult r = SelectModule(module, select);
        if (module->IsCAP && m_bSupportControlModule) {
            bool has = false;
            module->HasTessaro(MliftOperator::kControlModuleQueryMs, has, false);
            // Selecting needs a control module that is there. Deselecting goes ahead without one,
            // so that a selection made while it still answered can be removed.
            if (has || !select) {
                const ZelFWResult c = SelectControlModule(module, select);
                if (r >= 0) {
                    r = c;
                }
            }
        }
        // Modules handled before such an error keep their new selection; those after it are not
        // touched.
        if (r < 0 && r != ZELFW_E_NO_FW_FILE) {
            result = r;
            break;
        }
        if (result >= 0 && r < 0) {
            result = r;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------

ZelFWResult MliftOperator::SelectInstrument(const std::string& name, bool select) {
    // An unknown name, a disconnected instrument and a running update all give the same code.
    auto* e = m_p->FindEntry(name);
    if (e == nullptr || !e->Instrument->GetInstrumentConnected() || m_p->m_Run.IsUpdating()) {
        return ZELFW_E_CONNECT;
    }
    // Called for its effect, not its result: the selection methods of Impl work on m_Catalogue
    // directly.
    GetCatalogue();
    const ZelFWResult result = m_p->SelectInstrument(*e, select);
    // Rebuilt even after a failure, because some modules may have been selected before or despite
    // it.
    m_p->BuildUpdateList();
    return result;
}

// Handles the names in one go and rebuilds once, so the listener hears of one change instead of
// one for each instrument.
ZelFWResult MliftOperator::SelectInstruments(const std::vector<std::string>& names,
                                             std::optional<bool> select) {
    if (m_p->m_Run.IsUpdating()) {
        return ZELFW_E_CONNECT;
    }
    GetCatalogue();
    const ZelFWResult result = m_p->SelectInstruments(names, select);
    m_p->BuildUpdateList();
    return result;
}

// Covers main and resident, or the CAN slave firmware; a control module has to be selected through
// SelectSystem or with its instrument.
ZelFWResult MliftOperator::SelectModuleUpdate(const MliftModuleRef& ref, bool select) {
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr || m_p->m_Run.IsUpdating()) {
        return ZELFW_E_MODULE_ID;
    }
    GetCatalogue();
    const ZelFWResult r = m_p->SelectModule(module, select);
    m_p->BuildUpdateList();
    return r;
}

ZelFWResult MliftOperator::SelectSystem(const MliftModuleRef& ref, TUpdateSystem system, bool select) {
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr || m_p->m_Run.IsUpdating()) {
        return ZELFW_E_MODULE_ID;
    }
    GetCatalogue();
    ZelFWResult r = 0;
    switch (system) {
    case TUpdateSystem::Main:
    case TUpdateSystem::CanSlave:
        // Main and CanSlave lead to the same method, which picks the kind by itself. Without this
        // test, asking for Main on a CAN slave would select CAN slave firmware.
        if (module->GetIsCanSlave() != (system == TUpdateSystem::CanSlave)) {
            return ZELFW_E_NO_FW_FILE;
        }
        r = m_p->SelectMainUpdate(module, select);
        break;
    case TUpdateSystem::Resident:
        // SelectResidentUpdate would report success here without doing anything, so the refusal
        // has to come first.
        if (module->GetIsCanSlave()) {
            return ZELFW_E_NO_FW_FILE;
        }
        r = m_p->SelectResidentUpdate(module, select);
        break;
    case TUpdateSystem::ControlModule:
        if (!module->IsCAP) {
            return ZELFW_E_MODULE_ID;
        }
        r = m_p->SelectControlModule(module, select);
        break;
    }
    m_p->BuildUpdateList();
    return r;
}

// Lists what the catalogue offers without changing a selection. The result is empty for an unknown
// module and also while a boot module is waiting; FilesBlockedByBootModule tells the caller about
// the second case.
std::vector<std::string> MliftOperator::ProposedFiles(const MliftModuleRef& ref, TUpdateSystem system) {
    std::vector<std::string> files;
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr) {
        return files;
    }
    if (!Impl::WaitingBootModule(module).empty()) {
        return files;
    }
    const FileKind kind = KindOf(system);
    std::string type = Impl::ModuleType(module);
    std::string target = module->GetTarget();
    // Uses the same search keys as SelectControlModule, product and empty target, so that the
    // proposal agrees with what a selection would find.
    if (system == TUpdateSystem::ControlModule) {
        std::string id;
        bool ok = false;
        module->TessaroID(kControlModuleQueryMs, id, false, ok);
        type = id.substr(0, id.find(':'));
        target.clear();
    }
    std::vector<std::string> names;
    GetCatalogue().GetFileList(kind.Type, kind.System, target, type, &names, false, true);
    for (const auto& n : names) {
        files.push_back(m_p->FullPath(n));
    }
    return files;
}

// The warning is cleared first, so it holds text only when the answer is true. An unknown module
// counts as not blocked; callers have to look for it themselves.
bool MliftOperator::FilesBlockedByBootModule(const MliftModuleRef& ref, std::string& warning) const {
    warning.clear();
    ZelFWModule* module = m_p->FindModule(ref);
    const std::string boot = module != nullptr ? Impl::WaitingBootModule(module) : std::string();
    if (boot.empty()) {
        return false;
    }
    warning = ZelFWReporter::WarningText(boot, rwNoFirmware);
    return true;
}

// A trial run of the test that ChooseFile makes: it neither selects anything nor rebuilds the
// list.
ZelFWResult MliftOperator::CheckFileForModule(const std::string& path, const MliftModuleRef& ref,
                                              TUpdateSystem system, std::string& why) {
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr) {
        why = "instrument " + ref.Instrument + " has no connected module " + ref.ModuleID;
        return ZELFW_E_MODULE_ID;
    }
    return m_p->CheckFile(path, module, system, why);
}

ZelFWResult MliftOperator::ChooseFile(const MliftModuleRef& ref, TUpdateSystem system,
                                      const std::string& name, std::string& why) {
    // A file chosen by hand is kept with its full path: a bare name in a module's list stands for a
    // file of the firmware directory, and this one was found relative to the current directory.
    std::error_code ec;
    // Works on the text of the path, so the file need not exist yet. From "/home/u", "fw/../x.bin"
    // becomes "/home/u/x.bin". If the current directory cannot be determined, the name is used as
    // given.
    const std::filesystem::path full = std::filesystem::absolute(name, ec);
    const std::string path = ec ? name : full.lexically_normal().string();
    // From here to CheckFile every test returns before anything in the module is changed, so a
    // refused file leaves the earlier selection as it was.
    if (m_p->m_Run.IsUpdating()) {
        why = "an update is running";
        return ZELFW_E_FAIL;
    }
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr) {
        why = "instrument " + ref.Instrument + " has no connected module " + ref.ModuleID;
        return ZELFW_E_MODULE_ID;
    }
    if (FilesBlockedByBootModule(ref, why)) {
        return ZELFW_E_FAIL;
    }
    // For a CAN slave this refuses Resident as well as Main, since neither equals CanSlave.
    // ControlModule is left out because it depends on IsCAP, tested further down.
    if ((system == TUpdateSystem::CanSlave) != module->GetIsCanSlave() &&
        system != TUpdateSystem::ControlModule) {
        why = "module " + module->GetModuleID() +
              (module->GetIsCanSlave() ? " is a CAN slave: use system can" : " is not a CAN slave");
        return ZELFW_E_NO_FW_FILE;
    }
    if (system == TUpdateSystem::Resident && module->GetRunsResident()) {
        why = "module " + module->GetModuleID() + " runs its resident system and cannot write it";
        return ZELFW_E_NO_FW_FILE;
    }
    if (system == TUpdateSystem::ControlModule && !module->IsCAP) {
        why = "module " + module->GetModuleID() + " is not the access point of instrument " + ref.Instrument;
        return ZELFW_E_MODULE_ID;
    }
    const ZelFWResult r = m_p->CheckFile(path, module, system, why);
    if (r < 0) {
        return r;
    }
    // A file picked by hand joins the module's list with its full path and is chosen.
    std::vector<std::string>* list = nullptr;
    // List and index must belong to the same system as the flag set in the switch, because
    // BuildUpdateList reads the three together.
    int* index = nullptr;
    switch (system) {
    case TUpdateSystem::Main:
    case TUpdateSystem::CanSlave:
        list = module->GetMainFileList();
        index = &module->MainFileIndex;
        module->SetDoMainUpdate(true);
        break;
    case TUpdateSystem::Resident:
        list = module->GetResidentFileList();
        index = &module->ResidentFileIndex;
        module->SetDoResidentUpdate(true);
        break;
    case TUpdateSystem::ControlModule:
        list = module->GetTessaroFileList();
        index = &module->TessaroFileIndex;
        module->DoTessaroUpdate = true;
        break;
    }
    // The file is added behind the proposals already in the list, which stay available. With two
    // files there it becomes the third and the index 2; choosing the same file again adds it a
    // second time.
    list->push_back(path);
    *index = static_cast<int>(list->size()) - 1;
    m_p->BuildUpdateList();
    return 0;
}

// Main and CanSlave share one flag, so both questions get the same answer whichever kind the
// module is.
bool MliftOperator::IsSelectedForUpdate(const MliftModuleRef& ref, TUpdateSystem system) const {
    ZelFWModule* module = m_p->FindModule(ref);
    if (module == nullptr) {
        return false;
    }
    switch (system) {
    case TUpdateSystem::Main:
    case TUpdateSystem::CanSlave:
        return module->GetDoMainUpdate();
    case TUpdateSystem::Resident:
        return module->GetDoResidentUpdate();
    case TUpdateSystem::ControlModule:
        return module->DoTessaroUpdate;
    }
    return false;
}

void MliftOperator::ResetFileSelections() {
    if (m_p->m_Run.IsUpdating()) {
        return;
    }
    // Goes through disconnected instruments too, unlike the selection methods, so no selection
    // waits there for a reconnect.
    for (auto& e : m_p->m_Instruments) {
        for (ZelFWModule* module : m_p->ModulesOf(e)) {
            m_p->ClearSelection(module);
        }
    }
    m_p->BuildUpdateList();
}

// Lets a program refresh the list after something other than a selection changed, such as a
// connection; during a run it has no effect.
void MliftOperator::BuildUpdateList() {
    m_p->BuildUpdateList();
}

// The reference shows the live list, whose rows are replaced at the next rebuild; copy what must
// last longer.
const std::vector<TUpdateRow>& MliftOperator::GetUpdateRows() const {
    return m_p->m_Rows;
}
