#include "updateplan.h"

#include "installjournal.h"
#include "previousinstallation.h"
#include "stickcheck.h"
#include "stickroot.h"

#include <QDebug>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <optional>

namespace {

using Code = UpdatePlan::Code;

JobResult interrupted()
{
    return JobResult::of(Code::Interrupted);
}

// On a stick that ignores case, what it holds in another spelling is renamed to the
// release's, under a journal of its own, and counts then as the same. An end other than
// going on, where the plan ends there.
std::optional<JobResult> renameToReleaseCase(const QString &installRoot, const QByteArray &manifestBytes,
                                             const QJsonObject &releaseLine, StickComparison::Result *result)
{
    // Outermost first, each with the places on its way in the release's spelling already.
    QList<InstallJournal::Rename> renames;
    QHash<QString, QString> spelled; // case-folded -> the release's spelling
    for (const ManifestEntry &entry : std::as_const(result->caseDiffers)) {
        const QStringList ours = entry.path.split(QLatin1Char('/'));
        const QStringList theirs = result->onStick.value(entry.path).split(QLatin1Char('/'));
        if (theirs.size() != ours.size())
            return std::nullopt;
        for (qsizetype i = 0; i < ours.size(); ++i) {
            if (ours[i] == theirs[i])
                continue;
            const QString way = ours.mid(0, i).join(QLatin1Char('/'));
            const QString prefix = way.isEmpty() ? way : way + QLatin1Char('/');
            const QString to = prefix + ours[i];
            const auto known = spelled.constFind(to.toCaseFolded());
            // A release that spells one folder two ways gets its files written, as before.
            if (known != spelled.cend() && *known != to)
                return std::nullopt;
            if (known == spelled.cend()) {
                spelled.insert(to.toCaseFolded(), to);
                renames.append({prefix + theirs[i], to});
            }
        }
    }
    std::stable_sort(renames.begin(), renames.end(), [](const InstallJournal::Rename &a, const InstallJournal::Rename &b) {
        return a.to.count(QLatin1Char('/')) < b.to.count(QLatin1Char('/'));
    });
    // Any journal is an installation's or names leftovers: the renames would not be undone alone.
    if (InstallJournal::exists(installRoot)) {
        if (StickCheck::interruptedInstallation(installRoot))
            return interrupted();
        return std::nullopt;
    }
    InstallJournal journal;
    if (!releaseLine.isEmpty()) {
        journal.release = releaseLine;
        journal.manifest = manifestBytes;
    }
    const StickRoot stick(installRoot);
    for (const InstallJournal::Rename &rename : std::as_const(renames)) {
        journal.renamed.append(rename);
        const QString renaming = InstallJournal::renamingName(rename.to);
        QString error;
        if (!journal.write(installRoot, &error) || stick.kind(renaming) != StickRoot::Kind::Missing
            || !stick.move(rename.from, renaming) || !stick.move(renaming, rename.to)) {
            qWarning().noquote() << "cannot rename" << rename.from << "to" << rename.to << error;
            const QString problem = PreviousInstallation::undo(installRoot, journal);
            // Put back as it was, the stick gets those files written instead, as before.
            if (problem.isEmpty() || !InstallJournal::exists(installRoot))
                return std::nullopt;
            qWarning().noquote() << "the renames could not be undone:" << problem;
            return JobResult::of(Code::Failed, problem);
        }
    }
    if (!InstallJournal::remove(installRoot))
        qWarning().noquote() << "the journal of the renames cannot be removed";
    qDebug().noquote() << "renamed" << renames.size() << "names to the release's spelling";
    result->same.append(result->caseDiffers);
    result->caseDiffers.clear();
    return std::nullopt;
}

// Nothing of the old installation besides the release's own files is on the stick; false
// too where a cancel came first, with *cancelled set.
bool holdsOnlyTheRelease(const QString &installRoot, const ReleaseManifest &manifest, Qt::CaseSensitivity caseRule,
                         const JobControl &control, bool *cancelled)
{
    const auto key = [caseRule](const QString &path) { return PreviousInstallation::nameKey(path, caseRule); };
    QSet<QString> files;
    QSet<QString> folders;
    for (const ManifestEntry &entry : manifest.entries()) {
        const QString path = entry.folder ? entry.path.chopped(1) : entry.path;
        (entry.folder ? folders : files).insert(key(path));
        for (const QString &folder : StickRoot::foldersOnTheWay(path))
            folders.insert(key(folder));
    }
    // What a whole installation sets aside is the old installation's, links, special files and
    // empty folders too: every file and folder in it must be one of the release's, as such.
    const StickRoot stick(installRoot);
    QStringList pending = PreviousInstallation(installRoot, caseRule).itemsToSetAside({});
    while (!pending.isEmpty()) {
        if (control.cancelAsked()) {
            *cancelled = true;
            return false;
        }
        const QString item = pending.takeFirst();
        switch (stick.kind(item)) {
        case StickRoot::Kind::Missing:
            break;
        case StickRoot::Kind::File:
            if (!files.contains(key(item)))
                return false;
            break;
        case StickRoot::Kind::Folder: {
            if (!folders.contains(key(item)))
                return false;
            const QStringList names = stick.entries(item);
            for (const QString &name : names)
                pending.append(item + QLatin1Char('/') + name);
            break;
        }
        case StickRoot::Kind::Link:
        case StickRoot::Kind::Other:
            return false;
        }
    }
    return true;
}

} // namespace

UpdatePlan::UpdatePlan(const Stick &stick, const ReleaseManifest &manifest, const QByteArray &manifestBytes,
                       const QJsonObject &releaseLine, StickComparison::FileReader readFile, QObject *parent)
    : ThreadJob(parent)
    , m_input{stick, manifest, manifestBytes, releaseLine, std::move(readFile)}
    , m_plan(std::make_shared<Plan>())
{
}

void UpdatePlan::doStart()
{
    runOnThread(
        [input = m_input, plan = m_plan](const JobControl &control) { return run(input, control, plan.get()); });
}

JobResult UpdatePlan::run(const Input &input, const JobControl &control, Plan *plan)
{
    const QString installRoot = input.stick.root();
    // The probe writes a name on the stick.
    if (!input.stick.isStillThere())
        return JobResult::of(Code::WentAway);
    if (control.cancelAsked())
        return JobResult::of(Code::Cancelled);
    plan->caseRule = PreviousInstallation::caseRuleOf(installRoot);
    const Stick stick = input.stick.withCaseRule(plan->caseRule);

    StickComparison::Result result;
    const JobResult compared =
        StickComparison::compare(stick, input.manifest.entries(), input.readFile, control, &result);
    using Compared = StickComparison::Code;
    if (compared.as<Compared>() == Compared::Cancelled || control.cancelAsked())
        return JobResult::of(Code::Cancelled);
    if (compared.as<Compared>() == Compared::WentAway || !stick.isStillThere())
        return JobResult::of(Code::WentAway);
    const bool done = compared.done();
    if (done && !result.caseDiffers.isEmpty()) {
        if (std::optional<JobResult> ended =
                renameToReleaseCase(installRoot, input.manifestBytes, input.releaseLine, &result))
            return *ended;
    }
    const bool exact = done && result.missing.isEmpty() && result.changed.isEmpty() && result.caseDiffers.isEmpty();
    qDebug().noquote() << "the stick holds" << result.same.size() << "of the release's files already;"
                       << result.missing.size() + result.changed.size() + result.caseDiffers.size() << "differ";
    if (!done) {
        JobResult whole = compared;
        whole.code = int(Code::Whole);
        return whole;
    }
    // Only what differs is fetched and written; the files the stick holds stay.
    const auto planned = [plan, &result](Code code) {
        for (const QList<ManifestEntry> *list : {&result.missing, &result.changed, &result.caseDiffers}) {
            for (const ManifestEntry &entry : *list) {
                if (!entry.folder)
                    plan->wanted.append(entry);
            }
        }
        for (const ManifestEntry &entry : std::as_const(result.same)) {
            if (!entry.folder)
                plan->kept.append(entry.path);
        }
        return JobResult::of(code);
    };
    if (!exact)
        return planned(Code::Done);
    bool cancelled = false;
    if (!holdsOnlyTheRelease(installRoot, input.manifest, plan->caseRule, control, &cancelled))
        return cancelled ? JobResult::of(Code::Cancelled) : planned(Code::Done);
    // An installation not put right keeps its journal, which a record alone would leave unsettled.
    if (StickCheck::interruptedInstallation(installRoot))
        return interrupted();
    // Every file is there as the release has it, and nothing else of an installation: a
    // whole installation would leave the stick as it is.
    return planned(Code::Exact);
}
