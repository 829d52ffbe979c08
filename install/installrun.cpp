#include "installrun.h"

#include "arrivingpackage.h"
#include "ckjob.h"
#include "ckzip.h"
#include "completion.h"
#include "manifestfetch.h"
#include "previousinstallation.h"
#include "rangefetch.h"
#include "removal.h"
#include "setaside.h"
#include "stickcheck.h"
#include "undo.h"
#include "updateplan.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

namespace {

// How the package's directory differs from the signed list of its files; empty when they
// name the same entries with the same sizes and CRC-32s.
QString directoryDifference(const ReleaseManifest &manifest, const QList<CkZip::DirectoryEntry> &directory)
{
    QHash<QString, const CkZip::DirectoryEntry *> byName;
    for (const CkZip::DirectoryEntry &entry : directory)
        byName.insert(entry.name, &entry);
    QSet<QString> listedNames;
    for (const ManifestEntry &listed : manifest.entries()) {
        const CkZip::DirectoryEntry *found = byName.value(listed.path);
        if (!found)
            return QStringLiteral("\"%1\" is listed but not in the package").arg(listed.path);
        if (found->folder != listed.folder || found->size != quint64(listed.size) || found->crc32 != listed.crc32)
            return QStringLiteral("\"%1\" is in the package otherwise than listed").arg(listed.path);
        listedNames.insert(listed.path);
    }
    for (const CkZip::DirectoryEntry &entry : directory) {
        if (!listedNames.contains(entry.name))
            return QStringLiteral("\"%1\" is in the package but not listed").arg(entry.name);
    }
    return QString();
}

int percentOf(qint64 done, qint64 total)
{
    return total > 0 ? int(done * 100 / total) : 0;
}

// Where an update's ranges are fetched to: a file as long as the package, holes between them.
QString updatePackagePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/temp-update.zip");
}

} // namespace

InstallRun::InstallRun(InstallerSeams seams, DownloadHost *host, std::shared_ptr<PackageDownload::State> downloadState,
                       Stick stick, std::optional<SignedRelease> release, QString version, QObject *parent)
    : Job(parent)
    , m_seams(std::move(seams))
    , m_host(host)
    , m_downloadState(std::move(downloadState))
    , m_stick(std::move(stick))
    , m_release(std::move(release))
    , m_version(std::move(version))
{
}

InstallRun::~InstallRun()
{
    // No window waits for this: the undo can only run here, before the stick is left to the
    // next start.
    const bool interrupted = m_journal
        && (m_step == Step::Extraction || m_step == Step::Completion || m_step == Step::Undo || m_passExtracted);
    // A job's thread stops at its next step and is waited for.
    m_passFetch.reset();
    m_job.reset();
    m_zip.reset();
    if (!interrupted)
        return;
    QString error;
    const std::optional<InstallJournal> onStick = InstallJournal::read(m_stick.root(), &error);
    if (onStick && error.isEmpty() && onStick->state == InstallJournal::State::Complete)
        return;
    const QString problem = PreviousInstallation::undo(m_stick.root(), *m_journal);
    if (!problem.isEmpty())
        qWarning().noquote() << "the previous installation could not be put back:" << problem;
}

void InstallRun::doStart()
{
    // A release that lists its files is compared with the stick first.
    if (m_release && m_release->hasManifest() && !m_seams.packagePublicKeys.isEmpty()) {
        auto *fetch = new ManifestFetch(m_host, *m_release, this);
        fetch->setObjectName(QStringLiteral("manifestFetch"));
        run(Step::ManifestFetch, fetch, &InstallRun::manifestFetched);
        return;
    }
    startDownload();
}

void InstallRun::cancelStep()
{
    if (m_job && m_step != Step::Completion && m_step != Step::Undo)
        m_job->cancel();
    // What arrived stays for the next run to continue.
    if (m_passFetch)
        m_passFetch->cancel();
}

void InstallRun::doCancel()
{
    cancelStep();
}

// Every job of the run goes through here: it is the run's child (found by its class), the
// step says which runs, and its one result comes to stepFinished, which hands it on.
void InstallRun::run(Step step, Job *job, Handler next)
{
    job->setParent(this);
    m_step = step;
    m_next = next;
    m_job.reset(job);
    connect(job, &Job::finished, this, &InstallRun::stepFinished);
    job->start();
}

void InstallRun::stepFinished(const JobResult &result)
{
    // Called from the job's own signal: it goes once that has returned.
    Job *job = m_job.release();
    job->deleteLater();
    m_step = Step::None;
    (this->*std::exchange(m_next, nullptr))(result, job);
}

void InstallRun::showProgress(qint64 done, qint64 total)
{
    // The one pass's parts overlap and their totals come one after the other: the bar is
    // their share of the run's work, and never goes back.
    m_shown = std::max(m_shown, percentOf(done, total));
    emit progressed(m_shown);
}

InstallRun::Status InstallRun::status(Report report) const
{
    return Status::of(report, m_stick.root());
}

void InstallRun::report(Report report)
{
    emit reported(status(report));
}

// Back to Idle, saying why; the run lets go of its package and ends.
void InstallRun::end(const Status &status)
{
    m_zip.reset();
    emit reported(status);
    enterStage(Stage::Idle);
    emitResult(JobResult::of(Ended));
}

void InstallRun::installed(const QString &leftover)
{
    Status status = this->status(Report::Installed);
    status.leftover = leftover;
    emit reported(status);
    emit progressed(100);
    enterStage(Stage::Installed);
    emitResult(JobResult::of(Done));
}


void InstallRun::startDownload()
{
    m_fetch = Fetch::Whole;
    auto *download = new PackageDownload(m_host, m_seams, m_seams.packagePublicKeys, m_version, m_release,
                                         m_downloadState);
    download->setObjectName(QStringLiteral("packageDownload"));
    connect(download, &Job::progress, this, &InstallRun::downloadProgress);
    run(Step::Download, download, &InstallRun::downloaded);
}

void InstallRun::manifestFetched(const JobResult &result, Job *job)
{
    if (result.cancelled() || cancelAsked()) {
        end(cancelAsked() ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    // The list only spares work: without it the whole package is fetched and checked.
    if (!result.done()) {
        qDebug() << "without the release's list of files, the whole package is fetched";
        startDownload();
        return;
    }
    const auto *fetch = static_cast<ManifestFetch *>(job);
    m_manifest = fetch->manifest();
    m_manifestBytes = fetch->manifestBytes();
    // The case probe, the comparison and any renames to the release's spelling.
    auto *plan = new UpdatePlan(m_stick, *m_manifest, m_manifestBytes, m_release->line);
    // Of the run's work, as the one pass may go on to write and read back every file.
    qint64 listed = 0;
    for (const ManifestEntry &entry : m_manifest->entries())
        listed += entry.folder ? 0 : entry.size;
    connect(plan, &Job::progress, this, [this, listed](qint64 read, qint64 total) {
        if (total <= 0)
            return;
        m_planBytes = total;
        showProgress(read, total + 2 * listed);
    });
    run(Step::Planning, plan, &InstallRun::planned);
}

void InstallRun::planned(const JobResult &result, Job *job)
{
    using Code = UpdatePlan::Code;
    if (result.as<Code>() == Code::Cancelled || cancelAsked()) {
        end(cancelAsked() ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    const UpdatePlan::Plan &plan = static_cast<UpdatePlan *>(job)->plan();
    m_stick = m_stick.withCaseRule(plan.caseRule);
    switch (result.as<Code>()) {
    case Code::WentAway:
        end(Report::WentAway);
        return;
    case Code::Failed:
        end(Report::InstallerError);
        return;
    case Code::Interrupted: {
        Status status = this->status(Report::DriveProblem);
        status.problem.kind = StickProblem::Kind::Interrupted;
        end(status);
        return;
    }
    case Code::Whole:
        startWholeFetch();
        return;
    case Code::Done: {
        // Ranges cost a request each and no hash of the whole: for most of the package, the
        // whole one.
        if (RangeFetch::bytesOf(RangeFetch::rangesFor(*m_manifest, plan.wanted)) > m_manifest->packageSize() / 2) {
            qDebug() << "the files that differ are most of the package: the whole package";
            startWholeFetch();
            return;
        }
        // Only what differs is fetched and written; the files the stick holds stay.
        m_wanted = plan.wanted;
        m_kept = plan.kept;
        qDebug().noquote() << "fetching" << m_wanted.size() << "files,"
                           << RangeFetch::bytesOf(RangeFetch::rangesFor(*m_manifest, m_wanted))
                           << "bytes of the package";
        if (passPossible()) {
            // The directory first, then the ranges written as they arrive.
            m_fetch = Fetch::Update;
            fetchDirectory();
            return;
        }
        auto *fetch = new RangeFetch(m_host, m_seams, *m_release, *m_manifest, m_wanted, updatePackagePath());
        fetch->setObjectName(QStringLiteral("rangeFetch"));
        connect(fetch, &Job::progress, this, &InstallRun::downloadProgress);
        run(Step::RangeFetch, fetch, &InstallRun::rangesFetched);
        return;
    }
    case Code::Exact:
    case Code::Cancelled:
        break;
    }
    // Every file is there as the release has it, and nothing else of an installation: only
    // the record is written; the next Install writes it where it could not be.
    run(Step::Completion, new Completion(m_stick, m_release, std::nullopt), &InstallRun::completed);
}

void InstallRun::rangesFetched(const JobResult &result, Job *job)
{
    switch (result.as<RangeFetch::Code>()) {
    case RangeFetch::Code::Cancelled:
        end(cancelAsked() ? Report::Cancelled : Report::DownloadAborted);
        return;
    case RangeFetch::Code::Failed:
        end(Report::DownloadFailed);
        return;
    case RangeFetch::Code::Fallback:
        // The log says why; the whole package is checked as a whole.
        startDownload();
        return;
    case RangeFetch::Code::Done:
        break;
    }
    m_fetch = Fetch::Update;
    m_packageFile = static_cast<RangeFetch *>(job)->fileName();
    open();
}

void InstallRun::startWholeFetch()
{
    if (!passPossible()) {
        startDownload();
        return;
    }
    m_fetch = Fetch::Pass;
    fetchDirectory();
}

void InstallRun::fetchDirectory()
{
    // The directory is the package's last bytes: it comes first, alone, so that the stick
    // can be checked and set aside before the entries arrive.
    auto *fetch = new RangeFetch(m_host, m_seams, *m_release, *m_manifest, {},
                                 QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                     + QStringLiteral("/temp-directory.zip"));
    fetch->setObjectName(QStringLiteral("directoryFetch"));
    run(Step::DirectoryFetch, fetch, &InstallRun::directoryFetched);
}

bool InstallRun::passPossible() const
{
    // A package kept whole from an earlier run is opened as it is.
    const bool kept = m_downloadState->completePackage && m_release
        && m_downloadState->completePackage->sha256 == m_release->sha256;
    return m_manifest && m_release && m_manifest->packageSha256() == m_release->sha256 && !kept;
}

void InstallRun::directoryFetched(const JobResult &result, Job *job)
{
    const auto *fetch = static_cast<RangeFetch *>(job);
    QByteArray directory;
    switch (result.as<RangeFetch::Code>()) {
    case RangeFetch::Code::Cancelled:
        end(cancelAsked() ? Report::Cancelled : Report::DownloadAborted);
        return;
    case RangeFetch::Code::Failed:
    case RangeFetch::Code::Fallback:
        // A host that does not answer ranges still serves the package: the old order then.
        qDebug().noquote() << "the package's directory alone:" << fetch->why() << "- the whole package first";
        startDownload();
        return;
    case RangeFetch::Code::Done: {
        // Checked against its signed SHA-256 by the fetch.
        QFile file(fetch->fileName());
        if (file.open(QIODevice::ReadOnly) && file.seek(m_manifest->directoryOffset()))
            directory = file.read(m_manifest->packageSize() - m_manifest->directoryOffset());
        file.close();
        QFile::remove(fetch->fileName());
        break;
    }
    }
    if (directory.size() != m_manifest->packageSize() - m_manifest->directoryOffset()) {
        qWarning() << "the package's directory could not be read back from the temporary file";
        startDownload();
        return;
    }
    m_arriving = std::make_shared<ArrivingPackage>(
        m_fetch == Fetch::Update ? updatePackagePath() : PackageDownload::packagePath(), m_manifest->packageSize(),
        m_manifest->directoryOffset(), directory);
    m_zip = std::make_unique<CkZip>();
    std::optional<QList<CkZip::ExpectedEntry>> only;
    if (m_fetch == Fetch::Update)
        only = expectedOfUpdate();
    CkTask *task = m_zip->OpenArrivingZipAsync(m_arriving, only);
    if (!task) {
        qDebug().noquote() << m_zip->lastErrorText();
        m_zip.reset();
        m_arriving.reset();
        startDownload();
        return;
    }
    run(Step::Opening, new CkJob(task, m_zip->lastErrorText()), &InstallRun::opened);
    enterStage(Stage::Opening);
}

void InstallRun::downloaded(const JobResult &result, Job *job)
{
    switch (result.as<PackageDownload::Code>()) {
    case PackageDownload::Code::Cancelled:
        end(Report::DownloadAborted);
        return;
    case PackageDownload::Code::Failed:
        end(Report::DownloadFailed);
        return;
    case PackageDownload::Code::Unusable:
        end(Report::InstallerError);
        return;
    case PackageDownload::Code::Done:
        break;
    }
    m_packageFile = static_cast<PackageDownload *>(job)->fileName();
    open();
}

QList<CkZip::ExpectedEntry> InstallRun::expectedOfUpdate() const
{
    QList<CkZip::ExpectedEntry> expected;
    for (const ManifestEntry &entry : std::as_const(m_wanted))
        expected.append({entry.path, quint64(entry.size), entry.sha256});
    for (const ManifestEntry &entry : m_manifest->entries()) {
        if (entry.folder)
            expected.append({entry.path, 0, {}});
    }
    return expected;
}

// A package that cannot be used must not cost the user the installation they have, so its
// directory is read, on the kit's worker thread, before anything on the stick changes. An
// update's fetched entries are read through and must each give their signed SHA-256; the
// release's folders come too, so that none is missing at the end.
void InstallRun::open()
{
    report(Report::DownloadReady);
    // A stop that came while the fetch ended lets nothing new start.
    if (cancelAsked()) {
        end(Report::Cancelled);
        return;
    }
    m_zip = std::make_unique<CkZip>();
    CkTask *task = nullptr;
    if (m_fetch == Fetch::Update) {
        task = m_zip->OpenPartialZipAsync(m_packageFile, expectedOfUpdate());
    } else {
        task = m_zip->OpenZipAsync(m_packageFile);
    }
    if (!task) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        end(Report::InstallerError);
        return;
    }
    // A cancel that comes with the stage reaches the job.
    run(Step::Opening, new CkJob(task, m_zip->lastErrorText()), &InstallRun::opened);
    enterStage(Stage::Opening);
}

void InstallRun::opened(const JobResult &result, Job *)
{
    if (m_fetch != Fetch::Whole && !result.cancelled() && !m_zip->isOpen() && !cancelAsked()) {
        // Bytes that are not the listed ones came for a range: the whole package then.
        restartWhole(m_zip->lastErrorText());
        return;
    }
    if (result.cancelled() || !m_zip->isOpen() || cancelAsked()) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        end(result.cancelled() || cancelAsked() ? Report::Cancelled : Report::InstallerError);
        return;
    }
    // An update writes what the list names, a whole installation what the directory does:
    // they must be one, or the two could leave the stick otherwise.
    if (m_manifest && m_release && m_manifest->packageSha256() == m_release->sha256) {
        if (const QString difference = directoryDifference(*m_manifest, m_zip->directory());
            !difference.isEmpty()) {
            qWarning().noquote() << "the release's list of files is not its package's directory:" << difference;
            end(Report::InstallerError);
            return;
        }
    }
    // The checks look at every path of the package on the stick; the stage stays Opening.
    const CkZip *archive = m_zip.get();
    auto *check = new StickCheck(m_stick, m_seams.driveSpace, archive->entryPaths(), archive->entrySizes(),
                                 [archive](quint64 unit) { return archive->spaceNeeded(unit); },
                                 m_fetch == Fetch::Update ? m_kept : QStringList());
    // A start after a kill then deletes nothing the release does not name; a release signed
    // without a list is carried so that its journal is not taken for one that may name only
    // what a removal deletes. The new record is written inside the installation, the old one
    // set aside with it.
    InstallJournal carried;
    if (m_release && m_release->hasManifest() && m_manifest && m_manifest->packageSha256() == m_release->sha256) {
        carried.release = m_release->line;
        carried.manifest = m_manifestBytes;
    } else if (m_release && !m_release->hasManifest()) {
        carried.release = m_release->line;
    }
    carried.record = m_release.has_value();
    check->setCarried(carried);
    run(Step::StickCheck, check, &InstallRun::checked);
}

void InstallRun::checked(const JobResult &result, Job *job)
{
    const StickCheck::Result &check = static_cast<StickCheck *>(job)->check();
    if (!result.done() || cancelAsked()) {
        Status status = this->status(Report::Cancelled);
        switch (result.as<StickCheck::Code>()) {
        case StickCheck::Code::WentAway:
            status.report = Report::WentAway;
            break;
        case StickCheck::Code::InTheWay:
            status.report = Report::InTheWay;
            status.path = QDir::toNativeSeparators(check.problem);
            break;
        case StickCheck::Code::InUse:
            status.report = Report::InUse;
            break;
        case StickCheck::Code::DriveProblem:
            status.report = Report::DriveProblem;
            status.problem = check.stickProblem;
            break;
        case StickCheck::Code::TooManyFiles:
            status.report = Report::TooManyFiles;
            status.detail = result.detail;
            break;
        case StickCheck::Code::Cancelled:
        case StickCheck::Code::Done:
            break;
        }
        end(status);
        return;
    }
    if (m_fetch == Fetch::Update && !check.settingAside) {
        // What stays cannot be kept apart from what goes without room for both.
        restartWhole(QStringLiteral("no room to keep what it replaces"));
        return;
    }
    if (m_fetch == Fetch::Pass && !check.settingAside) {
        // Without room for both, the old installation goes only once the whole package is here.
        restartWhole(QStringLiteral("no room for both installations"));
        return;
    }
    if (check.settingAside)
        m_journal = check.journal;
    const auto part = [this](PreviousInstallation::Part part) {
        report(part == PreviousInstallation::Part::WindowsFiles ? Report::UninstallingWindows
                                                                : Report::UninstallingMac);
    };
    Job *removal = nullptr;
    if (m_journal) {
        auto *setAside = new SetAside(m_stick, *m_journal, this);
        connect(setAside, &SetAside::partChanged, this, part);
        removal = setAside;
    } else {
        auto *remove = new Removal(m_stick, this);
        connect(remove, &Removal::partChanged, this, part);
        removal = remove;
    }
    // In the one pass the bar is the whole run's: the renames hold it where the comparison left it.
    if (!m_arriving)
        connect(removal, &Job::progress, this, [this](qint64 done, qint64 total) { emit progressed(percentOf(done, total)); });
    // The stage first: a test's hook goes into the job as the stage changes, before it starts.
    enterStage(Stage::Removing);
    run(m_journal ? Step::SetAside : Step::Removal, removal, &InstallRun::removed);
}

void InstallRun::removed(const JobResult &result, Job *job)
{
    static_assert(int(Removal::Failed) == int(SetAside::Failed) && int(Removal::WentAway) == int(SetAside::WentAway),
                  "the removal's codes are the set-aside's");
    const SetAside::Code code = result.as<SetAside::Code>();
    if (code == SetAside::Failed) {
        qWarning().noquote() << "set aside:" << result.detail;
        Status status = this->status(Report::InstallerError);
        status.previousKept = true;
        end(status);
        return;
    }
    if (code == SetAside::WentAway) {
        end(Report::WentAway);
        return;
    }
    if (m_journal)
        m_journal->state = InstallJournal::State::Extracting;
    // A Cancel that came as the job ended aborts too: what it set aside goes back.
    if (result.cancelled() || job->cancelAsked() || cancelAsked()) {
        if (result.cancelled())
            m_journal.reset();
        undoThen(status(Report::UninstallAborted));
        return;
    }
    // The extraction takes no stick of its own: it is looked at here, the last time before it writes.
    if (!m_stick.isStillThere()) {
        end(Report::WentAway);
        return;
    }
    startExtraction();
}

void InstallRun::startExtraction()
{
    // The archive was opened and its directory read before the removal.
    m_zip->setReadBack(m_seams.readBack);
    m_zip->setWriters(m_seams.writers);
    m_zip->setFlushEachFile(!m_journal);
    if (m_arriving) {
        // No entry is put in place unless it is the signed one; the whole package's hash
        // comes only at the download's end, and ranges have none.
        QHash<QString, QByteArray> signedHashes;
        for (const ManifestEntry &entry : m_manifest->entries()) {
            if (!entry.folder)
                signedHashes.insert(entry.path, entry.sha256);
        }
        m_zip->setExpectedSha256(signedHashes);
    }
    if (m_fetch == Fetch::Update) {
        // The files kept were compared before anything was written: the update's writes can
        // land on them, so they are proven with the written ones, against their signed SHA-256.
        const QSet<QString> kept(m_kept.cbegin(), m_kept.cend());
        QList<CkZip::ExpectedEntry> unwritten;
        for (const ManifestEntry &entry : m_manifest->entries()) {
            if (!entry.folder && kept.contains(entry.path))
                unwritten.append({entry.path, quint64(entry.size), entry.sha256});
        }
        m_zip->setAlsoReadBack(unwritten);
    }
    CkTask *task = m_zip->UnzipAsync(m_stick.root());
    if (!task) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        end(Report::InstallerError);
        return;
    }
    auto *extraction = new CkJob(task, m_zip->lastErrorText());
    connect(extraction, &CkJob::readingBackStarted, this, [this] {
        m_readingBack = true;
        report(Report::CheckingStick);
    });
    if (m_arriving) {
        // The comparison's bytes, then the extraction's: what it writes and reads back.
        qint64 written = 0;
        qint64 readBack = 0;
        const QSet<QString> kept(m_kept.cbegin(), m_kept.cend());
        for (const ManifestEntry &entry : m_manifest->entries()) {
            if (entry.folder)
                continue;
            const bool writes = m_fetch == Fetch::Pass || !kept.contains(entry.path);
            written += writes ? entry.size : 0;
            readBack += entry.size;
        }
        const qint64 work = written + (m_seams.readBack ? readBack : 0);
        connect(extraction, &Job::progress, this, [this, work](qint64 done, qint64 total) {
            if (total > 0)
                showProgress(m_planBytes + work * done / total, m_planBytes + work);
        });
        showProgress(m_planBytes, m_planBytes + work);
    } else {
        connect(extraction, &Job::progress, this, [this](qint64 done, qint64 total) { emit progressed(percentOf(done, total)); });
        emit progressed(0);
    }
    // In the one pass the user waits for the line until the package is in.
    report(m_arriving ? Report::Downloading : Report::Installing);
    run(Step::Extraction, extraction, &InstallRun::extracted);
    if (m_arriving)
        startPassFetch();
    enterStage(Stage::Extracting);
}

void InstallRun::startPassFetch()
{
    const std::shared_ptr<ArrivingPackage> arriving = m_arriving;
    Job *fetch = nullptr;
    if (m_fetch == Fetch::Update) {
        qDebug() << "the update's ranges are written onto the stick as they arrive";
        auto *ranges = new RangeFetch(m_host, m_seams, *m_release, *m_manifest, m_wanted, updatePackagePath(),
                                      RangeFetch::Directory::Known, this);
        ranges->setObjectName(QStringLiteral("rangeFetch"));
        connect(ranges, &RangeFetch::written, this, [arriving](qint64 bytes) { arriving->arrived(bytes); });
        fetch = ranges;
    } else {
        qDebug() << "the package is written onto the stick as it arrives";
        auto *download = new PackageDownload(m_host, m_seams, m_seams.packagePublicKeys, m_version, m_release,
                                             m_downloadState, this);
        download->setObjectName(QStringLiteral("packageDownload"));
        connect(download, &PackageDownload::written, this, [arriving](qint64 bytes) { arriving->arrived(bytes); });
        connect(download, &PackageDownload::restarted, this, [arriving] { arriving->restarted(); });
        fetch = download;
    }
    // Said for whoever measures the line; the bar follows what reached the stick.
    connect(fetch, &Job::progress, this, &InstallRun::downloadProgress);
    connect(fetch, &Job::finished, this, &InstallRun::passFetched);
    m_passFetch.reset(fetch);
    fetch->start();
}

void InstallRun::passFetched(const JobResult &result)
{
    m_passFetch.release()->deleteLater();
    Status status = this->status(Report::DownloadFailed);
    if (result.done()) {
        m_passDownloaded = true;
        if (m_passExtracted) {
            m_passExtracted = false;
            complete();
        } else if (!m_readingBack) {
            report(Report::Installing);
        }
        return;
    }
    if (result.cancelled()) {
        status.report = Report::Cancelled; // the stick was written: the installation was cancelled
    } else if (m_fetch == Fetch::Update) {
        // A host that stops answering ranges as asked still serves the package.
        if (result.as<RangeFetch::Code>() == RangeFetch::Code::Fallback)
            m_wholeAfterUndo = result.detail;
    } else if (result.as<PackageDownload::Code>() == PackageDownload::Code::Unusable) {
        status.report = Report::InstallerError;
    }
    // Nothing written stays: what was set aside goes back.
    m_arriving->abandon(result.detail.isEmpty() ? QStringLiteral("the download ended") : result.detail);
    if (m_passExtracted) {
        m_passExtracted = false;
        undoThen(status);
        return;
    }
    m_passFailure = status;
    if (m_job)
        m_job->cancel();
}

void InstallRun::extracted(const JobResult &result, Job *)
{
    // The package is closed, so that the next run can replace it.
    m_zip.reset();
    if (!result.done()) {
        // The one pass's download goes with it; what arrived stays for the next run.
        m_passFetch.reset();
        // Bytes of a range that are not the signed ones: the whole package, checked as a whole.
        if (m_fetch == Fetch::Update && m_arriving && !m_passFailure && result.code == CkJob::Archive)
            m_wholeAfterUndo = result.detail;
        qDebug().noquote() << "extraction:" << result.detail;
        Status status = this->status(Report::InstallerError);
        if (m_passFailure)
            status = *m_passFailure;
        else if (result.cancelled())
            status.report = Report::Cancelled;
        else if (result.code == CkJob::ReadBack)
            status.report = Report::NotKept;
        if (!m_passFailure)
            status.entry = result.entry;
        if (!status.entry.isEmpty())
            status.path = QDir::toNativeSeparators(m_stick.root() + QLatin1Char('/') + result.entry);
        m_extraction = result.code;
        undoThen(status);
        return;
    }
    // Nothing says complete before the whole package gave its signed SHA-256.
    if (m_fetch == Fetch::Pass && !m_passDownloaded) {
        m_passExtracted = true;
        return;
    }
    complete();
}

void InstallRun::complete()
{
    // The record, the journal's Complete and the clean-up; the stage stays Extracting.
    auto *completion = new Completion(m_stick, m_release, m_journal);
    connect(completion, &Completion::cleanupStarted, this, [this] { report(Report::RemovingPrevious); });
    run(Step::Completion, completion, &InstallRun::completed);
}

void InstallRun::completed(const JobResult &result, Job *job)
{
    const auto *completion = static_cast<Completion *>(job);
    switch (result.as<Completion::Code>()) {
    case Completion::Done:
    case Completion::Cancelled: // installed: the next start finishes the clean-up
        installed(completion->leftover());
        return;
    case Completion::RecordFailed:
    case Completion::JournalFailed:
    case Completion::WentAway:
        break;
    }
    // Without a set-aside the files are in place; the next Install writes the record.
    Status status = this->status(Report::InstallerError);
    if (m_journal) {
        // The completion put the old installation back itself, or says why it could not.
        const QString problem = result.code == Completion::WentAway ? result.detail : completion->undoProblem();
        if (!problem.isEmpty()) {
            qWarning().noquote() << "the previous installation could not be put back:" << problem;
            status.previousAside = !m_journal->moved.isEmpty();
        } else {
            status.previousKept = true;
        }
    }
    end(status);
}

void InstallRun::undoThen(const Status &ending)
{
    if (!m_journal) {
        end(ending);
        return;
    }
    m_ending = ending;
    run(Step::Undo, new Undo(m_stick, *m_journal), &InstallRun::undone);
}

void InstallRun::undone(const JobResult &result, Job *)
{
    if (m_wholeAfterUndo && result.done() && !cancelAsked()) {
        // The stick is as it was: the whole package, in the old order.
        m_journal.reset();
        restartWhole(*std::exchange(m_wholeAfterUndo, std::nullopt));
        return;
    }
    Status status = m_ending;
    // An aborted removal says so alone, as it always did.
    if (status.report != Report::UninstallAborted) {
        if (!result.done()) {
            qWarning().noquote() << "the previous installation could not be put back:" << result.detail;
            status.previousAside = !m_journal->moved.isEmpty();
            // A stick that refused the package's writes and then the undo's keeps the old
            // installation aside, for the next start's recovery.
            if (status.previousAside && (m_extraction == CkJob::Write || m_extraction == CkJob::Flush))
                status.report = Report::WritesRefused;
        } else if (!m_journal->moved.isEmpty()) {
            status.previousKept = true;
        }
    }
    end(status);
}

void InstallRun::restartWhole(const QString &why)
{
    qWarning().noquote() << (m_fetch == Fetch::Pass ? "one pass:" : "update:") << why
                         << "- the whole package is fetched instead";
    m_zip.reset();
    m_arriving.reset();
    m_passDownloaded = false;
    m_passExtracted = false;
    m_passFailure.reset();
    m_readingBack = false;
    m_extraction = 0;
    report(Report::Downloading);
    enterStage(Stage::Downloading);
    startDownload();
}
