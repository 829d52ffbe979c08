#include "installation.h"

#include "ckzip.h"
#include "cktask.h"
#include "completion.h"
#include "downloadhost.h"
#include "drivesearch.h"
#include "previousinstallation.h"
#include "recordfile.h"
#include "removal.h"
#include "setaside.h"
#include "stickcheck.h"
#include "stickcomparison.h"
#include "stickrecovery.h"
#include "stickroot.h"
#include "undo.h"

#include <QDebug>
#include <QDir>
#include <QHash>
#include <QNetworkReply>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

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
    m_versionCheck = new VersionCheck(m_host, m_seams.packagePublicKeys, this);
    m_versionCheck->setObjectName(QStringLiteral("versionCheck"));
    connect(m_versionCheck, &VersionCheck::succeeded, this, &Installation::versionChecked);
    connect(m_versionCheck, &VersionCheck::failed, this, &Installation::versionCheckFailed);
    m_download = new PackageDownload(m_host, m_seams, m_seams.packagePublicKeys, this);
    m_download->setObjectName(QStringLiteral("packageDownload"));
    connect(m_download, &PackageDownload::downloadProgress, this, &Installation::downloadProgress);
    connect(m_download, &PackageDownload::finished, this, &Installation::downloadFinished);

    m_manifestFetch = new ManifestFetch(m_host, this);
    m_manifestFetch->setObjectName(QStringLiteral("manifestFetch"));
    connect(m_manifestFetch, &ManifestFetch::finished, this, &Installation::manifestFetched);
    m_rangeFetch = new RangeFetch(m_host, m_seams, this);
    m_rangeFetch->setObjectName(QStringLiteral("rangeFetch"));
    connect(m_rangeFetch, &RangeFetch::downloadProgress, this, &Installation::downloadProgress);
    connect(m_rangeFetch, &RangeFetch::finished, this, &Installation::rangesFetched);

    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, &Installation::poll);
}

Installation::~Installation()
{
    // No thread outlives the installation; an extraction that ran is undone, unless the
    // journal already says it is complete (the next start then finishes the clean-up).
    const bool interrupted = m_settingAside && m_stage == Stage::Extracting;
    m_recovery.reset();
    // A job's thread stops at its next step and is waited for.
    m_completion.reset();
    m_undo.reset();
    m_removal.reset();
    releaseKitObjects();
    QString error;
    const std::optional<InstallJournal> onStick = interrupted ? InstallJournal::read(m_installRoot, &error) : std::nullopt;
    const bool complete = onStick && error.isEmpty() && onStick->state == InstallJournal::State::Complete;
    if (interrupted && !complete) {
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
    return Stick(m_installRoot, m_stickIdentity, m_seams.volumeIdentity, m_caseRule);
}

bool Installation::sameStick()
{
    return StickCheck::sameVolume(m_seams.volumeIdentity, m_installRoot, m_stickIdentity);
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
    m_recovery = std::make_unique<StickRecovery>(m_installRoot, m_stickIdentity, m_seams.volumeIdentity,
                                                 m_seams.packagePublicKeys);
    connect(m_recovery.get(), &StickRecovery::finished, this, &Installation::recovered);
    m_recovery->start();
}

void Installation::recovered()
{
    const PreviousInstallation::Recovery result = m_recovery->result();
    const bool wentAway = m_recovery->wentAway();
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
        if (m_manifestFetch->isRunning())
            m_manifestFetch->cancel();
        else if (m_rangeFetch->isRunning())
            m_rangeFetch->cancel();
        else if (m_comparison)
            m_comparison->cancel();
        else
            m_download->cancel();
        break;
    case Stage::Opening:
        if (m_stickCheck) {
            m_stickCheck->cancel();
            break;
        }
        [[fallthrough]];
    case Stage::Extracting:
        // A task that is already ending refuses; the poll sees what it came to.
        if (m_task)
            m_task->Cancel();
        break;
    case Stage::Removing:
        // An undo after a stop is not cancelled: it puts the old installation back.
        if (m_removal)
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
        m_recovery->stop();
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

// Every reply of the network manager goes to the job that sent it (the package has a
// connection of its own).
void Installation::replyFinished(QNetworkReply *reply)
{
    if (m_versionCheck->owns(reply))
        m_versionCheck->replyFinished(reply);
    else
        reply->deleteLater();
}

void Installation::startVersionCheck()
{
    report(Report::CheckingVersion);
    m_versionCheck->start();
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

void Installation::versionCheckFailed(VersionCheck::Failure failure)
{
    if (failure == VersionCheck::Failure::Refused) {
        m_signedRelease.reset();
        m_onlineVersion.clear();
    }
    if (isRunning())
        return;
    report(failure == VersionCheck::Failure::Aborted ? Report::VersionAborted : Report::VersionError);
}

void Installation::install()
{
    if (m_stopping || m_recovery || m_stage != Stage::Idle)
        return;
    if (!m_seams.packagePublicKeys.isEmpty() && !m_signedRelease) {
        // Nothing is fetched that no signed document names: ask for one again instead.
        if (!m_versionCheck->isRunning())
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
        m_manifestFetch->start(*m_signedRelease);
        return;
    }
    startPackageDownload();
}

void Installation::startPackageDownload()
{
    m_download->start(m_onlineVersion, m_signedRelease);
}

void Installation::manifestFetched(ManifestFetch::Outcome outcome)
{
    if (outcome == ManifestFetch::Outcome::Cancelled || m_stopping) {
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    // The list only spares work: without it the whole package is fetched and checked.
    if (outcome == ManifestFetch::Outcome::Failed) {
        qDebug() << "without the release's list of files, the whole package is fetched";
        startPackageDownload();
        return;
    }
    // Asked once: the probe writes a name on the stick.
    m_caseRule = PreviousInstallation::caseRuleOf(m_installRoot);
    m_comparison = std::make_unique<StickComparison>(m_installRoot, m_caseRule);
    connect(m_comparison.get(), &StickComparison::progress, this, [this](qint64 read, qint64 total) {
        if (total > 0)
            setProgress(int(read * 100 / total));
    });
    connect(m_comparison.get(), &StickComparison::finished, this, &Installation::stickCompared);
    m_comparison->start(m_manifestFetch->manifest()->entries());
}

void Installation::stickCompared()
{
    StickComparison::Result result = m_comparison->result();
    // Called from the comparison's own signal: it goes once that has returned.
    m_comparison.release()->deleteLater();
    using Outcome = StickComparison::Outcome;
    if (result.outcome == Outcome::Cancelled || m_stopping) {
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    if (result.outcome == Outcome::WentAway) {
        end(Report::WentAway);
        return;
    }
    if (!sameStick()) {
        end(Report::WentAway);
        return;
    }
    if (result.outcome == Outcome::Done && !result.caseDiffers.isEmpty() && !renameToReleaseCase(&result))
        return;
    const bool exact = result.outcome == Outcome::Done && result.missing.isEmpty() && result.changed.isEmpty()
        && result.caseDiffers.isEmpty();
    qDebug().noquote() << "the stick holds" << result.same.size() << "of the release's files already;"
                       << result.missing.size() + result.changed.size() + result.caseDiffers.size() << "differ";
    const ReleaseManifest &manifest = *m_manifestFetch->manifest();
    if (!exact || !holdsOnlyTheRelease(manifest)) {
        if (result.outcome != Outcome::Done) {
            startPackageDownload();
            return;
        }
        // Only what differs is fetched and written; the files the stick holds stay.
        m_wanted.clear();
        m_kept.clear();
        for (const QList<ManifestEntry> *list : {&result.missing, &result.changed, &result.caseDiffers}) {
            for (const ManifestEntry &entry : *list) {
                if (!entry.folder)
                    m_wanted.append(entry);
            }
        }
        for (const ManifestEntry &entry : result.same) {
            if (!entry.folder)
                m_kept.append(entry.path);
        }
        qDebug().noquote() << "fetching" << m_wanted.size() << "files,"
                           << RangeFetch::bytesOf(RangeFetch::rangesFor(manifest, m_wanted)) << "bytes of the package";
        m_rangeFetch->start(*m_installing, manifest, m_wanted,
                            QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                + QStringLiteral("/temp-update.zip"));
        return;
    }
    // An installation not put right keeps its journal, which a record alone would leave unsettled.
    if (StickCheck::interruptedInstallation(m_installRoot)) {
        Status status = this->status(Report::DriveProblem);
        status.problem.kind = StickProblem::Kind::Interrupted;
        end(status);
        return;
    }
    // Every file is there as the release has it, and nothing else of an installation: a
    // whole installation would leave the stick as it is. Only the record is written; the
    // next Install writes it where it could not be.
    if (!writeReleaseRecord(m_installRoot, *m_installing)) {
        end(Report::InstallerError);
        return;
    }
    Status status = this->status(Report::Installed);
    report(status);
    setProgress(100);
    enterStage(Stage::Installed);
}

bool Installation::renameToReleaseCase(StickComparison::Result *result)
{
    // Outermost first, each with the places on its way in the release's spelling already.
    QList<InstallJournal::Rename> renames;
    QHash<QString, QString> spelled; // case-folded -> the release's spelling
    for (const ManifestEntry &entry : std::as_const(result->caseDiffers)) {
        const QStringList ours = entry.path.split(QLatin1Char('/'));
        const QStringList theirs = result->onStick.value(entry.path).split(QLatin1Char('/'));
        if (theirs.size() != ours.size())
            return true;
        for (qsizetype i = 0; i < ours.size(); ++i) {
            if (ours[i] == theirs[i])
                continue;
            const QString way = ours.mid(0, i).join(QLatin1Char('/'));
            const QString prefix = way.isEmpty() ? way : way + QLatin1Char('/');
            const QString to = prefix + ours[i];
            const auto known = spelled.constFind(to.toCaseFolded());
            // A release that spells one folder two ways gets its files written, as before.
            if (known != spelled.cend() && *known != to)
                return true;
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
    if (InstallJournal::exists(m_installRoot)) {
        if (StickCheck::interruptedInstallation(m_installRoot)) {
            Status status = this->status(Report::DriveProblem);
            status.problem.kind = StickProblem::Kind::Interrupted;
            end(status);
            return false;
        }
        return true;
    }
    InstallJournal journal;
    if (m_installing && m_installing->hasManifest()) {
        journal.release = m_installing->line;
        journal.manifest = m_manifestFetch->manifestBytes();
    }
    const StickRoot stick(m_installRoot);
    for (const InstallJournal::Rename &rename : std::as_const(renames)) {
        journal.renamed.append(rename);
        const QString renaming = InstallJournal::renamingName(rename.to);
        QString error;
        if (!journal.write(m_installRoot, &error) || stick.kind(renaming) != StickRoot::Kind::Missing
            || !stick.move(rename.from, renaming) || !stick.move(renaming, rename.to)) {
            qWarning().noquote() << "cannot rename" << rename.from << "to" << rename.to << error;
            const QString problem = PreviousInstallation::undo(m_installRoot, journal);
            // Put back as it was, the stick gets those files written instead, as before.
            if (problem.isEmpty() || !InstallJournal::exists(m_installRoot))
                return true;
            qWarning().noquote() << "the renames could not be undone:" << problem;
            end(Report::InstallerError);
            return false;
        }
    }
    if (!InstallJournal::remove(m_installRoot))
        qWarning().noquote() << "the journal of the renames cannot be removed";
    qDebug().noquote() << "renamed" << renames.size() << "names to the release's spelling";
    result->same.append(result->caseDiffers);
    result->caseDiffers.clear();
    return true;
}

bool Installation::holdsOnlyTheRelease(const ReleaseManifest &manifest) const
{
    const auto key = [this](const QString &path) { return PreviousInstallation::nameKey(path, m_caseRule); };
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
    const StickRoot stick(m_installRoot);
    QStringList pending = PreviousInstallation(m_installRoot, m_caseRule).itemsToSetAside({});
    while (!pending.isEmpty()) {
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

void Installation::rangesFetched(RangeFetch::Outcome outcome)
{
    switch (outcome) {
    case RangeFetch::Outcome::Cancelled:
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    case RangeFetch::Outcome::Failed:
        end(Report::DownloadFailed);
        return;
    case RangeFetch::Outcome::Fallback:
        // The log says why; the whole package is checked as a whole.
        startPackageDownload();
        return;
    case RangeFetch::Outcome::Fetched:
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
    std::unique_ptr<CkTask> task(opening);
    if (!task || !task->Run()) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        m_zip.reset();
        end(Report::InstallerError);
        return;
    }
    m_task = std::move(task);
    enterStage(Stage::Opening);
    watchTask();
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

void Installation::downloadFinished(PackageDownload::Outcome outcome)
{
    switch (outcome) {
    case PackageDownload::Outcome::Aborted:
        end(Report::DownloadAborted);
        return;
    case PackageDownload::Outcome::Failed:
        end(Report::DownloadFailed);
        return;
    case PackageDownload::Outcome::Unusable:
        end(Report::InstallerError);
        return;
    case PackageDownload::Outcome::Complete:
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

// The task's end comes from its worker, posted to this thread.
void Installation::watchTask()
{
    const quint64 serial = ++m_taskSerial;
    m_task->onFinished([this, serial] {
        QMetaObject::invokeMethod(this, [this, serial] { taskEnded(serial); }, Qt::QueuedConnection);
    });
}

void Installation::taskEnded(quint64 serial)
{
    if (serial != m_taskSerial || !m_task || !m_task->isFinished())
        return;
    if (m_stage == Stage::Opening)
        packageOpened();
    else if (m_stage == Stage::Extracting)
        extractionEnded();
}

// The extraction's counters, read while it runs.
void Installation::poll()
{
    if (!m_task || m_stage != Stage::Extracting || m_task->isFinished())
        return;
    if (m_task->readingBack() && !m_readingBack) {
        m_readingBack = true;
        report(Report::CheckingStick);
    }
    setProgress(m_task->percentDone());
}

void Installation::packageOpened()
{
    const int status = m_task->statusInt();
    m_task.reset();
    if (m_updating && status == CkTask::TASK_STATUS_COMPLETED && !m_zip->isOpen() && !m_stopping) {
        // Bytes that are not the listed ones came for a range: the whole package then.
        restartWhole(m_zip->lastErrorText());
        return;
    }
    if (status != CkTask::TASK_STATUS_COMPLETED || !m_zip->isOpen() || m_stopping) {
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        m_zip.reset();
        // A task that did not complete was cancelled; one that completed found no package.
        const bool cancelled = status != CkTask::TASK_STATUS_COMPLETED || m_stopping;
        end(cancelled ? Report::Cancelled : Report::InstallerError);
        return;
    }
    // An update writes what the list names, a whole installation what the directory does:
    // they must be one, or the two could leave the stick otherwise.
    if (const std::optional<ReleaseManifest> &manifest = m_manifestFetch->manifest();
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
    m_stickCheck = std::make_unique<StickCheck>(m_installRoot, m_stickIdentity, m_seams);
    connect(m_stickCheck.get(), &StickCheck::finished, this, &Installation::stickChecked);
    const CkZip *archive = m_zip.get();
    m_stickCheck->start(m_zip->entryPaths(), m_zip->entrySizes(),
                        [archive](quint64 unit) { return archive->spaceNeeded(unit); },
                        m_updating ? m_kept : QStringList());
}

void Installation::stickChecked()
{
    const StickCheck::Result check = m_stickCheck->result();
    // Called from the check's own signal: it goes once that has returned. Its thread has ended.
    m_stickCheck.release()->deleteLater();
    if (check.outcome != StickCheck::Outcome::Ready || m_stopping) {
        // The package is closed so that the next install can replace the temporary file.
        m_zip.reset();
        switch (check.outcome) {
        case StickCheck::Outcome::WentAway:
            end(Report::WentAway);
            break;
        case StickCheck::Outcome::InTheWay: {
            Status status = this->status(Report::InTheWay);
            status.path = QDir::toNativeSeparators(check.problem);
            end(status);
            break;
        }
        case StickCheck::Outcome::InUse:
            end(Report::InUse);
            break;
        case StickCheck::Outcome::DriveProblem: {
            Status status = this->status(Report::DriveProblem);
            status.problem = check.stickProblem;
            end(status);
            break;
        }
        case StickCheck::Outcome::Cancelled:
        case StickCheck::Outcome::Ready:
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
        if (m_installing && m_installing->hasManifest() && m_manifestFetch->manifest()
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
    const auto part = [this](PreviousInstallation::Part part) {
        report(part == PreviousInstallation::Part::WindowsFiles ? Report::UninstallingWindows
                                                                : Report::UninstallingMac);
    };
    if (m_settingAside) {
        auto *setAside = new SetAside(stick(), m_journal, this);
        connect(setAside, &SetAside::partChanged, this, part);
        m_removal.reset(setAside);
    } else {
        auto *removal = new Removal(stick(), this);
        connect(removal, &Removal::partChanged, this, part);
        m_removal.reset(removal);
    }
    connect(m_removal.get(), &Job::progress, this, [this](qint64 done, qint64 total) {
        setProgress(total > 0 ? int(done * 100 / total) : 0);
    });
    connect(m_removal.get(), &Job::finished, this, &Installation::removalEnded);
    // The stage stays Removing until the job has ended. The jobs are the installation's
    // children, found by their classes (a test's hook goes in as the stage changes).
    enterStage(Stage::Removing);
    m_removal->start();
}

void Installation::removalEnded(const JobResult &result)
{
    const bool cancelAsked = m_removal->cancelAsked();
    // Called from the job's own signal: it goes once that has returned.
    m_removal.release()->deleteLater();
    static_assert(int(Removal::Failed) == int(SetAside::Failed) && int(Removal::WentAway) == int(SetAside::WentAway),
                  "the removal's codes are the set-aside's");
    const SetAside::Code code = result.as<SetAside::Code>();
    if (code == SetAside::Failed) {
        qWarning().noquote() << "set aside:" << result.detail;
        releaseKitObjects();
        Status status = this->status(Report::InstallerError);
        status.previousKept = true;
        end(status);
        return;
    }
    if (code == SetAside::WentAway) {
        releaseKitObjects();
        end(Report::WentAway);
        return;
    }
    if (m_settingAside)
        m_journal.state = InstallJournal::State::Extracting;
    // A Cancel that came as the job ended aborts too: what it set aside goes back.
    if (result.cancelled() || cancelAsked || m_stopping) {
        if (!result.cancelled() && m_settingAside) {
            m_undo = std::make_unique<Undo>(stick(), m_journal, this);
            connect(m_undo.get(), &Job::finished, this, [this] {
                m_undo.release()->deleteLater();
                end(Report::UninstallAborted);
            });
            m_undo->start();
            return;
        }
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
    std::unique_ptr<CkTask> task(m_zip->UnzipAsync(m_installRoot));
    if (!task || !task->Run()) {
        // A task that never runs would be polled for ever.
        qDebug().noquote() << m_zip->lastErrorText() + QStringLiteral("\r\n");
        releaseKitObjects();
        end(Report::InstallerError);
        return;
    }
    m_task = std::move(task);
    m_readingBack = false;
    setProgress(0);
    report(Report::Installing);
    enterStage(Stage::Extracting);
    watchTask();
    m_pollTimer->start(25);
}

void Installation::undoThen(Report report, bool keptWhenUndone, std::function<void(Status)> then)
{
    if (!m_settingAside) {
        then(status(report));
        return;
    }
    m_undo = std::make_unique<Undo>(stick(), m_journal, this);
    connect(m_undo.get(), &Job::finished, this,
            [this, report, keptWhenUndone, then = std::move(then)](const JobResult &result) {
                m_undo.release()->deleteLater();
                then(undoneStatus(report, result.done() ? QString() : result.detail, keptWhenUndone));
            });
    m_undo->start();
}

Installation::Status Installation::undoneStatus(Report report, const QString &problem, bool keptWhenUndone) const
{
    Status status = this->status(report);
    if (!problem.isEmpty()) {
        qWarning().noquote() << "the previous installation could not be put back:" << problem;
        status.previousAside = !m_journal.moved.isEmpty();
    } else if (keptWhenUndone || !m_journal.moved.isEmpty())
        status.previousKept = true;
    return status;
}

void Installation::extractionEnded()
{
    const int taskStatus = m_task->statusInt();
    // A completed task that could not write every entry is a failure, not success.
    const bool installed = taskStatus == CkTask::TASK_STATUS_COMPLETED && m_task->succeeded();
    const CkTask::Failure failure = m_task->failure();
    const QString failedEntry = m_task->failedEntry();
    if (!installed)
        qDebug().noquote() << "extraction:" << m_task->lastErrorText();
    releaseKitObjects();
    if (!installed) {
        // A cancel ends a queued task as cancelled, a running one as aborted.
        const bool cancelled = taskStatus == CkTask::TASK_STATUS_ABORTED
            || taskStatus == CkTask::TASK_STATUS_CANCELED || failure == CkTask::Failure::Cancelled;
        Report report = Report::InstallerError;
        if (cancelled)
            report = Report::Cancelled;
        else if (failure == CkTask::Failure::ReadBack)
            report = Report::NotKept;
        // A stick that refused the package's writes and then the undo's keeps the old
        // installation aside, for the next start's recovery.
        const bool refusedWrites = failure == CkTask::Failure::Write || failure == CkTask::Failure::Flush;
        undoThen(report, false, [this, failedEntry, refusedWrites](Status status) {
            status.entry = failedEntry;
            if (!failedEntry.isEmpty())
                status.path = QDir::toNativeSeparators(m_installRoot + QLatin1Char('/') + failedEntry);
            if (status.previousAside && refusedWrites)
                status.report = Report::WritesRefused;
            end(status);
        });
        return;
    }
    const std::optional<SignedRelease> release = installedRelease();
    if (!m_settingAside && !release) {
        completed(JobResult::of(Completion::Done));
        return;
    }
    // The record, the journal's Complete and the clean-up on the job's thread; the stage
    // stays Extracting until it has ended.
    m_completion = std::make_unique<Completion>(
        stick(), release, m_settingAside ? std::optional<InstallJournal>(m_journal) : std::nullopt, this);
    connect(m_completion.get(), &Completion::cleanupStarted, this, [this] { report(Report::RemovingPrevious); });
    connect(m_completion.get(), &Job::finished, this, &Installation::completed);
    m_completion->start();
}

void Installation::completed(const JobResult &result)
{
    QString leftover;
    QString undoProblem;
    if (m_completion) {
        leftover = m_completion->leftover();
        undoProblem = m_completion->undoProblem();
        // Called from the job's own signal: it goes once that has returned.
        m_completion.release()->deleteLater();
    }
    const Completion::Code code = result.as<Completion::Code>();
    switch (code) {
    case Completion::Done:
    case Completion::Cancelled: // installed: the next start finishes the clean-up
        break;
    case Completion::RecordFailed:
    case Completion::JournalFailed:
    case Completion::WentAway:
        // Without a set-aside the files are in place; the next Install writes the record.
        if (!m_settingAside)
            end(Report::InstallerError);
        else
            end(undoneStatus(Report::InstallerError, code == Completion::WentAway ? result.detail : undoProblem,
                             true));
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
    return m_updating ? m_installing : m_download->release();
}

void Installation::releaseKitObjects()
{
    // Deleting a running task or check cancels it and waits for its thread; the check
    // reads the archive, so it goes first.
    m_stickCheck.reset();
    m_task.reset();
    m_zip.reset();
    if (m_pollTimer)
        m_pollTimer->stop();
}
