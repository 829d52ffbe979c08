#pragma once

#include "releasemanifest.h"
#include "stick.h"
#include "stickcomparison.h"
#include "threadjob.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <memory>

// What an update of the stick to a release that lists its files fetches, on a thread of its
// own once the list is in: how the stick compares names (a probe name is written and
// deleted), which files it holds already (read back whole, the comparison's progress this
// job's), names held in another case renamed to the release's under a journal of their own,
// and whether anything else of an installation is there.
class UpdatePlan : public ThreadJob
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // plan(): fetch and write wanted, keep kept
        Cancelled = JobResult::Cancelled, // nothing changed since the renames, if any, ended
        Exact = 2,       // every file is there as the release has it, and nothing else: only the record
        Whole = 3,       // the comparison could not end (path or entry, detail): the whole package
        Interrupted = 4, // the journal of an installation not put right is on the stick
        WentAway = 5,    // another volume, or none, at the root
        Failed = 6,      // detail: the renames could not be undone; their journal stays
    };
    Q_ENUM(Code)

    struct Plan
    {
        Qt::CaseSensitivity caseRule = Qt::CaseInsensitive; // as the probe found it
        // Done and Exact: the release's file entries to fetch and write, in the manifest's
        // order, and the paths of those the stick holds as the release has them.
        QList<ManifestEntry> wanted;
        QStringList kept;
    };

    // manifestBytes and releaseLine are what the renames' journal carries, so that a start
    // after a kill acts only on names of that release; an empty line: none carried.
    // readFile: as StickComparison's.
    UpdatePlan(const Stick &stick, const ReleaseManifest &manifest, const QByteArray &manifestBytes,
               const QJsonObject &releaseLine, StickComparison::FileReader readFile = {},
               QObject *parent = nullptr);

    // Valid once finished has been emitted.
    const Plan &plan() const { return *m_plan; }

protected:
    void doStart() override;

private:
    struct Input
    {
        Stick stick;
        ReleaseManifest manifest;
        QByteArray manifestBytes;
        QJsonObject releaseLine;
        StickComparison::FileReader readFile;
    };
    static JobResult run(const Input &input, const JobControl &control, Plan *plan);

    Input m_input;
    std::shared_ptr<Plan> m_plan;
};
