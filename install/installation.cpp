#include "installation.h"

#include "ckzip.h"
#include "ckjob.h"
#include "downloadhost.h"
#include "drivesearch.h"
#include "previousinstallation.h"
#include "stickcheck.h"
#include "stickrecovery.h"
#include "updateplan.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkReply>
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

} // namespace

Installation::Installation(InstallerSeams seams, QObject *parent)
    : QObject(parent)
    , m_seams(std::move(seams))
    , m_releaseRecord(m_seams.packagePublicKeys, m_seams.settingsFile, m_seams.downloadHost)
{
    qRegisterMetaType<Installation::Status>();
    m_host = new DownloadHost(m_seams, this);
    m_host->setObjectName(QStringLiteral("downloadHost"));
    m_downloadState = std::make_shared<PackageDownload::State>();
}

Installation::~Installation()
{
    // No thread outlives the installation; an extraction that ran is undone.
    const bool interrupted = m_settingAside && m_stage == Stage::Extracting;
    m_recovery.reset();
    releaseKitObjects();
    if (interrupted) {
        const QString problem = PreviousInstallation::undo(m_installRoot, m_journal);
        if (!problem.isEmpty())
            qWarning().noquote() << "the previous installation could not be put back:" << problem;
    }
}

QNetworkAccessManager *Installation::networkManager() const
{
    return m_host->networkManager();
}

bool Installation::isLegalMove(Stage from, Stage to)
{
    switch (to) {
    case Stage::Idle:
        return from != Stage::Installed;
    case Stage::Downloading:
        return from == Stage::Idle;
    case Stage::Opening:
        return from == Stage::Downloading;
    case Stage::Removing:
        return from == Stage::Opening;
    case Stage::Extracting:
        return from == Stage::Removing;
    case Stage::Installed:
        // From Downloading where the stick already holds the release exactly.
        return from == Stage::Extracting || from == Stage::Downloading;
    }
    return false;
}

bool Installation::isRunning() const
{
    return m_stage != Stage::Idle && m_stage != Stage::Installed;
}

// The one place the stage changes.
void Installation::enterStage(Stage stage)
{
    if (!isLegalMove(m_stage, stage)) {
        qWarning() << "stage: no move from" << m_stage << "to" << stage;
        Q_ASSERT(false);
        return;
    }
    m_stage = stage;
    ++m_moves;
    emit stageChanged(stage);
    if (m_stopping && !isRunning())
        emit stopped();
}

void Installation::setProgress(int percent)
{
    m_progress = percent;
    emit progressChanged();
}

Installation::Status Installation::status(Report report) const
{
    Status status;
    status.report = report;
    status.root = m_installRoot;
    return status;
}

void Installation::report(Report report, const QString &detail)
{
    Status status = this->status(report);
    status.detail = detail;
    emit statusChanged(status);
}

void Installation::report(Status status)
{
    emit statusChanged(status);
}

// Back to Idle, saying why.
void Installation::end(Status status)
{
    emit statusChanged(status);
    enterStage(Stage::Idle);
}

Installation::Status Installation::refused(const ReleaseRefusal &refusal) const
{
    Status status =
        this->status(refusal.against == ReleaseRefusal::Against::Stick ? Report::OlderThanStick : Report::OlderThanSeen);
    status.detail = refusal.offered;
    status.other = refusal.held;
    return status;
}

Stick Installation::stick() const
{
    return Stick(m_installRoot, m_stickIdentity, m_seams.volumeIdentity);
}

bool Installation::sameStick()
{
    return stick().isStillThere();
}

void Installation::checkStick()
{
    if (!m_installRoot.isEmpty() && !sameStick()) {
        m_stickLost = true;
        report(Report::WentAway);
    }
}

bool Installation::findStick()
{
    // The root and its identity come from this search together; a drive found earlier is
    // kept with the identity it was found with.
    Stick found = labelledStick(m_seams);
    if (found.isNull() && m_installRoot.isEmpty())
        found = registryStick(m_seams);
    if (!found.isNull()) {
        m_installRoot = found.root();
        m_stickIdentity = found.identity();
        m_stickLost = false;
        return true;
    }
    return !m_installRoot.isEmpty();
}

void Installation::resume()
{
    if (isRunning() || m_recovery || m_stickLost || m_installRoot.isEmpty())
        return;
    recoverInterrupted();
}

// An installation that a kill, a power cut or a pulled stick interrupted is finished, or
// the previous one put back, before anything else is offered; on a thread of its own, as a
// journal may name thousands of files.
void Installation::recoverInterrupted()
{
    if (!InstallJournal::exists(m_installRoot)) {
        // What a kill left of the installer's own temporaries: one listing of the root.
        PreviousInstallation::removeTemporaries(m_installRoot);
        startVersionCheck();
        return;
    }
    report(Report::Restoring);
    m_recovery = std::make_unique<StickRecovery>(stick(), m_seams.packagePublicKeys);
    connect(m_recovery.get(), &StickRecovery::finished, this, &Installation::recovered);
    m_recovery->start();
}

void Installation::recovered()
{
    const PreviousInstallation::Recovery result = m_recovery->recovery();
    const bool wentAway = m_recovery->result().as<StickRecovery::Code>() == StickRecovery::Code::WentAway;
    // Called from the recovery's own signal: it goes once that has returned.
    m_recovery.release()->deleteLater();
    if (m_stopping) {
        emit stopped();
        return;
    }
    if (wentAway) {
        m_stickLost = true;
        report(Report::WentAway);
        return;
    }
    using Outcome = PreviousInstallation::Recovery::Outcome;
    switch (result.outcome) {
    case Outcome::Nothing:
    case Outcome::Recovered:
        break;
    case Outcome::Untrusted: {
        qWarning().noquote() << "interrupted installation: not acted on:" << result.problem;
        Status status = this->status(Report::UntrustedJournal);
        status.entry = result.entry;
        status.path = QDir::toNativeSeparators(m_installRoot + QLatin1Char('/') + InstallJournal::fileName());
        report(status);
        return;
    }
    case Outcome::Stopped:
    case Outcome::Failed:
        qWarning().noquote() << "interrupted installation:" << result.problem;
        report(Report::RecoveryFailed, result.problem);
        return;
    }
    if (!result.leftover.isEmpty() && result.outcome == Outcome::Recovered)
        m_leftover = result.leftover;
    startVersionCheck();
}

void Installation::cancel()
{
    switch (m_stage) {
    case Stage::Downloading:
        if (m_manifestFetch && m_manifestFetch->isRunning())
            m_manifestFetch->cancel();
        else if (m_rangeFetch && m_rangeFetch->isRunning())
            m_rangeFetch->cancel();
        else if (m_plan)
            m_plan->cancel();
        else if (m_download)
            m_download->cancel();
        break;
    case Stage::Opening:
        if (m_stickCheck) {
            m_stickCheck->cancel();
            break;
        }
        [[fallthrough]];
    case Stage::Extracting:
        // A task that is already ending refuses; the job's end says what it came to.
        if (m_job)
            m_job->cancel();
        break;
    case Stage::Removing:
        m_removal->cancel();
        break;
    case Stage::Idle:
    case Stage::Installed:
        break;
    }
}

void Installation::stop()
{
    // A recovery stops at its next step, its journal kept for the next start.
    if (m_recovery) {
        m_stopping = true;
        m_recovery->cancel();
        return;
    }
    if (m_stopping)
        return;
    m_stopping = true;
    if (isRunning())
        cancel();
    else
        emit stopped();
}

void Installation::launch()
{
    const QString program = m_installRoot + QStringLiteral("/Windows/TavoStudio.exe");
    const QString directory = m_installRoot + QStringLiteral("/Windows");
    if (!m_seams.launch(program, directory))
        qDebug() << "Can not start";
    emit finished();
}

void Installation::startVersionCheck()
{
    report(Report::CheckingVersion);
    // One check at a time; the one that runs answers.
    if (m_versionCheck && m_versionCheck->isRunning())
        return;
    m_versionCheck = std::make_unique<VersionCheck>(m_host, m_seams.packagePublicKeys, this);
    m_versionCheck->setObjectName(QStringLiteral("versionCheck"));
    connect(m_versionCheck.get(), &VersionCheck::finished, this, &Installation::versionCheckEnded);
    m_versionCheck->start();
}

void Installation::versionCheckEnded(const JobResult &result)
{
    // A copy: what the offer sets off may start the next check, which replaces this one.
    if (result.done())
        versionChecked(VersionResult(m_versionCheck->versionResult()));
    else
        versionCheckFailed(result.as<VersionCheck::Code>());
}

void Installation::versionChecked(const VersionResult &result)
{
    // Kept for the next install(); a download that runs keeps the release it started for.
    m_onlineVersion = result.version;
    m_signedRelease = result.release;
    emit versionOffered(m_onlineVersion, m_installRoot);
    const std::optional<ReleaseRefusal> refusal =
        m_signedRelease ? m_releaseRecord.refusal(m_installRoot, *m_signedRelease) : std::nullopt;
    if (!refusal && m_signedRelease)
        m_releaseRecord.remember(*m_signedRelease);
    if (isRunning())
        return;
    Status status = refusal ? refused(*refusal) : this->status(Report::ReadyToInstall);
    status.leftover = m_leftover;
    m_leftover.clear();
    report(status);
}

void Installation::versionCheckFailed(VersionCheck::Code code)
{
    if (code == VersionCheck::Code::Refused) {
        m_signedRelease.reset();
        m_onlineVersion.clear();
    }
    if (isRunning())
        return;
    report(code == VersionCheck::Code::Cancelled ? Report::VersionAborted : Report::VersionError);
}

void Installation::install()
{
    if (m_stopping || m_recovery || m_stage != Stage::Idle)
        return;
    if (!m_seams.packagePublicKeys.isEmpty() && !m_signedRelease) {
        // Nothing is fetched that no signed document names: ask for one again instead.
        if (!m_versionCheck || !m_versionCheck->isRunning())
            startVersionCheck();
        return;
    }
    // Nothing is fetched for a stick that is no longer there.
    if (m_stickLost || m_installRoot.isEmpty() || !sameStick()) {
        report(Report::WentAway);
        return;
    }
    // Checked again at each install: the stick may have been written since.
    if (const std::optional<ReleaseRefusal> refusal =
            m_signedRelease ? m_releaseRecord.refusal(m_installRoot, *m_signedRelease) : std::nullopt) {
        report(refused(*refusal));
        return;
    }
    report(Report::Downloading);
    enterStage(Stage::Downloading);
    m_installing = m_signedRelease;
    m_updating = false;
    const bool whole = std::exchange(m_wholeOnly, false);
    // A release that lists its files is compared with the stick first.
    if (!whole && m_signedRelease && m_signedRelease->hasManifest() && !m_seams.packagePublicKeys.isEmpty()) {
        m_manifestFetch = std::make_unique<ManifestFetch>(m_host, *m_signedRelease, this);
        m_manifestFetch->setObjectName(QStringLiteral("manifestFetch"));
        connect(m_manifestFetch.get(), &ManifestFetch::finished, this, &Installation::manifestFetched);
        m_manifestFetch->start();
        return;
    }
    startPackageDownload();
}

void Installation::startPackageDownload()
{
    m_download = std::make_unique<PackageDownload>(m_host, m_seams, m_seams.packagePublicKeys, m_onlineVersion,
                                                   m_signedRelease, m_downloadState, this);
    m_download->setObjectName(QStringLiteral("packageDownload"));
    connect(m_download.get(), &PackageDownload::progress, this, &Installation::downloadProgress);
    connect(m_download.get(), &PackageDownload::finished, this, &Installation::downloadFinished);
    m_download->start();
}

void Installation::manifestFetched(const JobResult &result)
{
    const auto outcome = result.as<ManifestFetch::Code>();
    if (outcome == ManifestFetch::Code::Cancelled || m_stopping) {
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    // The list only spares work: without it the whole package is fetched and checked.
    if (outcome == ManifestFetch::Code::Failed) {
        qDebug() << "without the release's list of files, the whole package is fetched";
        startPackageDownload();
        return;
    }
    // The probe, the comparison and any renames to the release's spelling run on the plan's thread.
    const QJsonObject line = m_installing && m_installing->hasManifest() ? m_installing->line : QJsonObject();
    m_plan = std::make_unique<UpdatePlan>(stick(), *m_manifestFetch->manifest(), m_manifestFetch->manifestBytes(),
                                          line);
    connect(m_plan.get(), &UpdatePlan::progress, this, [this](qint64 read, qint64 total) {
        if (total > 0)
            setProgress(int(read * 100 / total));
    });
    connect(m_plan.get(), &UpdatePlan::finished, this, &Installation::stickCompared);
    m_plan->start();
}

void Installation::stickCompared()
{
    const JobResult result = m_plan->result();
    const UpdatePlan::Plan plan = m_plan->plan();
    // Called from the plan's own signal: it goes once that has returned.
    m_plan.release()->deleteLater();
    using Code = UpdatePlan::Code;
    if (result.as<Code>() == Code::Cancelled || m_stopping) {
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    m_caseRule = plan.caseRule;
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
        startPackageDownload();
        return;
    case Code::Done: {
        const ReleaseManifest &manifest = *m_manifestFetch->manifest();
        m_wanted = plan.wanted;
        m_kept = plan.kept;
        qDebug().noquote() << "fetching" << m_wanted.size() << "files,"
                           << RangeFetch::bytesOf(RangeFetch::rangesFor(manifest, m_wanted)) << "bytes of the package";
        m_rangeFetch = std::make_unique<RangeFetch>(m_host, m_seams, *m_installing, manifest, m_wanted,
                                                    QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                                        + QStringLiteral("/temp-update.zip"),
                                                    this);
        m_rangeFetch->setObjectName(QStringLiteral("rangeFetch"));
        connect(m_rangeFetch.get(), &RangeFetch::progress, this, &Installation::downloadProgress);
        connect(m_rangeFetch.get(), &RangeFetch::finished, this, &Installation::rangesFetched);
        m_rangeFetch->start();
        return;
    }
    case Code::Exact:
    case Code::Cancelled:
        break;
    }
    // Only the record is written; the next Install writes it where it could not be.
    if (!m_releaseRecord.writeToStick(m_installRoot, *m_installing)) {
        end(Report::InstallerError);
        return;
    }
    Status status = this->status(Report::Installed);
    report(status);
    setProgress(100);
    enterStage(Stage::Installed);
}

void Installation::rangesFetched(const JobResult &result)
{
    switch (result.as<RangeFetch::Code>()) {
    case RangeFetch::Code::Cancelled:
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    case RangeFetch::Code::Failed:
        end(Report::DownloadFailed);
        return;
    case RangeFetch::Code::Fallback:
        // The log says why; the whole package is checked as a whole.
        startPackageDownload();
        return;
    case RangeFetch::Code::Done:
        break;
    }
    downloaded(&Installation::openFetchedEntries);
}

void Installation::downloaded(void (Installation::*open)())
{
    report(Report::DownloadReady);
    // A stop that came while the download ended lets nothing new start.
    if (m_stopping) {
        end(Report::Cancelled);
        return;
    }
    (this->*open)();
}

// The opening runs on the kit's worker thread; the stage is Opening until its end comes.
void Installation::startOpening(CkTask *opening)
{
    if (!opening) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        m_zip.reset();
        end(Report::InstallerError);
        return;
    }
    m_job = std::make_unique<CkJob>(opening, m_zip->lastErrorText());
    connect(m_job.get(), &CkJob::finished, this, [this](const JobResult &result) {
        if (m_stage == Stage::Opening)
            packageOpened(result);
    });
    m_job->start();
    enterStage(Stage::Opening);
}

// Each fetched entry is read through and must give its signed SHA-256 before anything on
// the stick changes; the release's folders come too, so that none is missing at the end.
void Installation::openFetchedEntries()
{
    QList<CkZip::ExpectedEntry> expected;
    for (const ManifestEntry &entry : std::as_const(m_wanted))
        expected.append({entry.path, quint64(entry.size), entry.sha256});
    for (const ManifestEntry &entry : m_manifestFetch->manifest()->entries()) {
        if (entry.folder)
            expected.append({entry.path, 0, {}});
    }
    m_updating = true;
    m_zip = std::make_unique<CkZip>();
    startOpening(m_zip->OpenPartialZipAsync(m_rangeFetch->fileName(), expected));
}

void Installation::restartWhole(const QString &why)
{
    qWarning().noquote() << "update:" << why << "- the whole package is fetched instead";
    releaseKitObjects();
    m_updating = false;
    m_wholeOnly = true;
    enterStage(Stage::Idle);
    install();
}

void Installation::downloadFinished(const JobResult &result)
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
    downloaded(&Installation::openPackage);
}

// A package that cannot be used must not cost the user the installation they have, so it
// is opened and its directory read, on the kit's worker thread, before anything on the
// drive is removed.
void Installation::openPackage()
{
    m_zip = std::make_unique<CkZip>();
    startOpening(m_zip->OpenZipAsync(m_download->fileName()));
}

void Installation::packageOpened(JobResult result)
{
    m_job.reset();
    if (result.code == CkJob::Refused) {
        qDebug().noquote() << result.detail + QStringLiteral("\r\n");
        m_zip.reset();
        end(Report::InstallerError);
        return;
    }
    // A task that did not complete was cancelled.
    const bool completed = !result.cancelled();
    if (m_updating && completed && !m_zip->isOpen() && !m_stopping) {
        // Bytes that are not the listed ones came for a range: the whole package then.
        restartWhole(m_zip->lastErrorText());
        return;
    }
    if (!completed || !m_zip->isOpen() || m_stopping) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        m_zip.reset();
        // A task that did not complete was cancelled; one that completed found no package.
        const bool cancelled = !completed || m_stopping;
        end(cancelled ? Report::Cancelled : Report::InstallerError);
        return;
    }
    // An update writes what the list names, a whole installation what the directory does:
    // they must be one, or the two could leave the stick otherwise.
    static const std::optional<ReleaseManifest> noManifest;
    if (const std::optional<ReleaseManifest> &manifest = m_manifestFetch ? m_manifestFetch->manifest() : noManifest;
        manifest && m_installing && manifest->packageSha256() == m_installing->sha256) {
        if (const QString difference = directoryDifference(*manifest, m_zip->directory()); !difference.isEmpty()) {
            qWarning().noquote() << "the release's list of files is not its package's directory:" << difference;
            m_zip.reset();
            end(Report::InstallerError);
            return;
        }
    }

    // The checks look at every path of the package on the stick: the window goes on
    // meanwhile, and a cancel stops them; the stage stays Opening until they end.
    const CkZip *archive = m_zip.get();
    m_stickCheck = std::make_unique<StickCheck>(stick(), m_seams.driveSpace, m_zip->entryPaths(), m_zip->entrySizes(),
                                                [archive](quint64 unit) { return archive->spaceNeeded(unit); },
                                                m_updating ? m_kept : QStringList());
    connect(m_stickCheck.get(), &StickCheck::finished, this, &Installation::stickChecked);
    m_stickCheck->start();
}

void Installation::stickChecked()
{
    const StickCheck::Result check = m_stickCheck->check();
    const StickCheck::Code outcome = m_stickCheck->result().as<StickCheck::Code>();
    // Called from the check's own signal: it goes once that has returned. Its thread has ended.
    m_stickCheck.release()->deleteLater();
    if (outcome != StickCheck::Code::Done || m_stopping) {
        // The package is closed so that the next install can replace the temporary file.
        m_zip.reset();
        switch (outcome) {
        case StickCheck::Code::WentAway:
            end(Report::WentAway);
            break;
        case StickCheck::Code::InTheWay: {
            Status status = this->status(Report::InTheWay);
            status.path = QDir::toNativeSeparators(check.problem);
            end(status);
            break;
        }
        case StickCheck::Code::InUse:
            end(Report::InUse);
            break;
        case StickCheck::Code::DriveProblem: {
            Status status = this->status(Report::DriveProblem);
            status.problem = check.stickProblem;
            end(status);
            break;
        }
        case StickCheck::Code::Cancelled:
        case StickCheck::Code::Done:
            end(Report::Cancelled);
            break;
        }
        return;
    }
    if (m_updating && !check.settingAside) {
        // What stays cannot be kept apart from what goes without room for both.
        restartWhole(QStringLiteral("no room to keep what it replaces"));
        return;
    }
    if (check.settingAside) {
        m_journal = check.journal;
        // A start after a kill then deletes nothing the release does not name.
        if (m_installing && m_installing->hasManifest() && m_manifestFetch && m_manifestFetch->manifest()
            && m_manifestFetch->manifest()->packageSha256() == m_installing->sha256) {
            m_journal.release = m_installing->line;
            m_journal.manifest = m_manifestFetch->manifestBytes();
        } else if (m_installing && !m_installing->hasManifest()) {
            // Signed without a list of files: carried so that its journal is not taken for
            // one that may name only what a removal deletes.
            m_journal.release = m_installing->line;
        }
        // The new record is written inside the installation, the old one set aside with it.
        m_journal.record = installedRelease().has_value();
        // Its largest form (the longest state's name), before anything moves: a journal its
        // reader refuses would leave every later start unable to put the stick right.
        InstallJournal largest = m_journal;
        largest.state = InstallJournal::State::SettingAside;
        if (const qint64 size = largest.serializedSize(); size > InstallJournal::sizeLimit) {
            qWarning().noquote() << "the journal would take" << size << "bytes, more than" << InstallJournal::sizeLimit;
            m_zip.reset();
            Status status = this->status(Report::TooManyFiles);
            status.detail = QString::number(m_journal.written.size());
            end(status);
            return;
        }
    }
    m_settingAside = check.settingAside;
    m_removal = std::make_unique<PreviousInstallation>(m_installRoot);
    connect(m_removal.get(), &PreviousInstallation::partChanged, this, [this](PreviousInstallation::Part part) {
        report(part == PreviousInstallation::Part::WindowsFiles ? Report::UninstallingWindows
                                                                : Report::UninstallingMac);
    });
    connect(m_removal.get(), &PreviousInstallation::progressChanged, this, &Installation::setProgress);
    enterStage(Stage::Removing);
    // Handles events until it returns; the stage stays Removing all that time.
    PreviousInstallation::Result result = PreviousInstallation::Result::Removed;
    if (m_settingAside) {
        result = m_removal->setAside(m_journal);
        m_journal.state = InstallJournal::State::Extracting;
    } else {
        result = m_removal->remove();
    }
    if (result == PreviousInstallation::Result::Failed) {
        qWarning().noquote() << "set aside:" << m_removal->failure();
        releaseKitObjects();
        Status status = this->status(Report::InstallerError);
        status.previousKept = true;
        end(status);
        return;
    }
    if (result == PreviousInstallation::Result::Cancelled || m_stopping) {
        if (result != PreviousInstallation::Result::Cancelled && m_settingAside)
            PreviousInstallation::undo(m_installRoot, m_journal);
        end(Report::UninstallAborted);
        return;
    }
    if (!sameStick()) {
        releaseKitObjects();
        end(Report::WentAway);
        return;
    }
    startExtraction();
}

void Installation::startExtraction()
{
    // The archive was opened and its directory read before the removal.
    m_zip->setReadBack(m_seams.readBack);
    if (m_updating) {
        // The files kept were compared before anything was written: the update's writes can
        // land on them, so they are proven with the written ones, against their signed SHA-256.
        const QSet<QString> kept(m_kept.cbegin(), m_kept.cend());
        QList<CkZip::ExpectedEntry> unwritten;
        for (const ManifestEntry &entry : m_manifestFetch->manifest()->entries()) {
            if (!entry.folder && kept.contains(entry.path))
                unwritten.append({entry.path, quint64(entry.size), entry.sha256});
        }
        m_zip->setAlsoReadBack(unwritten);
    }
    CkTask *task = m_zip->UnzipAsync(m_installRoot);
    if (!task) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        releaseKitObjects();
        end(Report::InstallerError);
        return;
    }
    m_job = std::make_unique<CkJob>(task, m_zip->lastErrorText());
    connect(m_job.get(), &CkJob::finished, this, [this](const JobResult &result) {
        if (m_stage == Stage::Extracting)
            extractionEnded(result);
    });
    // Pushed from the kit's workers while the extraction runs.
    connect(m_job.get(), &CkJob::readingBackStarted, this, [this] {
        if (m_stage == Stage::Extracting)
            report(Report::CheckingStick);
    });
    connect(m_job.get(), &CkJob::progress, this, [this](qint64 done, qint64) {
        if (m_stage == Stage::Extracting)
            setProgress(int(done));
    });
    m_job->start();
    setProgress(0);
    report(Report::Installing);
    enterStage(Stage::Extracting);
}

Installation::Status Installation::undone(Report report, bool keptWhenUndone)
{
    Status status = this->status(report);
    if (!m_settingAside)
        return status;
    const QString problem = PreviousInstallation::undo(m_installRoot, m_journal);
    if (!problem.isEmpty()) {
        qWarning().noquote() << "the previous installation could not be put back:" << problem;
        status.previousAside = !m_journal.moved.isEmpty();
    } else if (keptWhenUndone || !m_journal.moved.isEmpty())
        status.previousKept = true;
    return status;
}

void Installation::extractionEnded(JobResult result)
{
    // A completed task that could not write every entry is a failure, not success.
    const bool installed = result.done();
    const CkJob::Code failure = result.as<CkJob::Code>();
    const QString failedEntry = result.entry;
    if (!installed)
        qDebug().noquote() << "extraction:" << result.detail;
    releaseKitObjects();
    if (!installed) {
        // A cancel ends a queued task as cancelled, a running one as aborted.
        const bool cancelled = failure == CkJob::Cancelled;
        Report report = Report::InstallerError;
        if (cancelled)
            report = Report::Cancelled;
        else if (failure == CkJob::ReadBack)
            report = Report::NotKept;
        Status status = undone(report);
        status.entry = failedEntry;
        if (!failedEntry.isEmpty())
            status.path = QDir::toNativeSeparators(m_installRoot + QLatin1Char('/') + failedEntry);
        // A stick that refused the package's writes and then the undo's keeps the old
        // installation aside, for the next start's recovery.
        const bool refusedWrites = failure == CkJob::Write || failure == CkJob::Flush;
        if (status.previousAside && refusedWrites)
            status.report = Report::WritesRefused;
        end(status);
        return;
    }
    QString leftover;
    const std::optional<SignedRelease> release = installedRelease();
    if (m_settingAside) {
        // Read back and still Extracting: a record that cannot be written puts the old
        // installation back, its record with it.
        if (release && !m_releaseRecord.writeToStick(m_installRoot, *release)) {
            end(undone(Report::InstallerError, true));
            return;
        }
        // Every file of the new installation is in place and flushed: the old one goes.
        m_journal.state = InstallJournal::State::Complete;
        QString error;
        if (!m_journal.write(m_installRoot, &error)) {
            // Until the journal says so, a start after a kill would put the old one back.
            qWarning().noquote() << "the journal cannot be written:" << error;
            m_journal.state = InstallJournal::State::Extracting;
            end(undone(Report::InstallerError, true));
            return;
        }
        // A large installation takes long enough to delete that the window would stop
        // repainting: events are handled every few milliseconds meanwhile.
        report(Report::RemovingPrevious);
        QCoreApplication::processEvents();
        QElapsedTimer slice;
        slice.start();
        const PreviousInstallation::Cleanup cleanup =
            PreviousInstallation::finish(m_installRoot, m_journal, [&slice] {
                if (slice.elapsed() >= 15) {
                    QCoreApplication::processEvents();
                    slice.restart();
                }
                return true;
            });
        if (!cleanup.error.isEmpty())
            qWarning().noquote() << "clean-up:" << cleanup.error;
        leftover = cleanup.leftover;
    } else if (release && !m_releaseRecord.writeToStick(m_installRoot, *release)) {
        // The files are in place; the next Install writes the record.
        end(Report::InstallerError);
        return;
    }
    Status status = this->status(Report::Installed);
    status.leftover = leftover;
    report(status);
    setProgress(100);
    enterStage(Stage::Installed);
}

std::optional<SignedRelease> Installation::installedRelease() const
{
    return m_updating ? m_installing : m_download ? m_download->release() : std::nullopt;
}

void Installation::releaseKitObjects()
{
    // Deleting a running task or check cancels it and waits for its thread; the check
    // reads the archive, so it goes first.
    m_stickCheck.reset();
    m_job.reset();
    m_zip.reset();
}
