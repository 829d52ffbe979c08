#include "installation.h"

#include "ckjob.h"
#include "ckzip.h"
#include "completion.h"
#include "downloadhost.h"
#include "drivesearch.h"
#include "manifestfetch.h"
#include "previousinstallation.h"
#include "rangefetch.h"
#include "removal.h"
#include "setaside.h"
#include "stickcheck.h"
#include "stickrecovery.h"
#include "undo.h"
#include "updateplan.h"

#include <QDebug>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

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

} // namespace

Installation::Installation(InstallerSeams seams, QObject *parent)
    : QObject(parent)
    , m_seams(std::move(seams))
    , m_releaseRecord(m_seams.packagePublicKeys, m_seams.settingsFile, m_seams.downloadHost)
    , m_downloadState(std::make_shared<PackageDownload::State>())
{
    qRegisterMetaType<Installation::Status>();
    m_host = new DownloadHost(m_seams, this);
    m_host->setObjectName(QStringLiteral("downloadHost"));
}

Installation::~Installation()
{
    // An extraction that ran is undone, unless the journal already says it is complete (the
    // next start then finishes the clean-up). No window waits for this any more: the undo
    // can only run here, before the stick is left to the next start.
    const bool interrupted =
        m_run.journal && (m_step == Step::Extraction || m_step == Step::Completion || m_step == Step::Undo);
    // A job's thread stops at its next step and is waited for.
    m_job.reset();
    m_run.zip.reset();
    if (!interrupted)
        return;
    QString error;
    const std::optional<InstallJournal> onStick = InstallJournal::read(m_stick.root(), &error);
    if (onStick && error.isEmpty() && onStick->state == InstallJournal::State::Complete)
        return;
    const QString problem = PreviousInstallation::undo(m_stick.root(), *m_run.journal);
    if (!problem.isEmpty())
        qWarning().noquote() << "the previous installation could not be put back:" << problem;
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
        // From Opening where an update falls back to the whole package.
        return from == Stage::Idle || from == Stage::Opening;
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
    status.root = m_stick.root();
    return status;
}

void Installation::report(Report report, const QString &detail)
{
    Status status = this->status(report);
    status.detail = detail;
    emit statusChanged(status);
}

void Installation::report(const Status &status)
{
    emit statusChanged(status);
}

// Back to Idle, saying why; the run lets go of its package.
void Installation::end(const Status &status)
{
    m_run = Run();
    emit statusChanged(status);
    enterStage(Stage::Idle);
}

void Installation::installed(const QString &leftover)
{
    m_run = Run();
    Status status = this->status(Report::Installed);
    status.leftover = leftover;
    report(status);
    setProgress(100);
    enterStage(Stage::Installed);
}

Installation::Status Installation::refused(const ReleaseRefusal &refusal) const
{
    Status status =
        this->status(refusal.against == ReleaseRefusal::Against::Stick ? Report::OlderThanStick : Report::OlderThanSeen);
    status.detail = refusal.offered;
    status.other = refusal.held;
    return status;
}

// Every job of a run goes through here: it is the installation's child (found by its
// class), the step says which runs, and its one result comes to stepFinished.
void Installation::run(Step step, Job *job)
{
    job->setParent(this);
    m_step = step;
    m_job.reset(job);
    connect(job, &Job::finished, this, &Installation::stepFinished);
    job->start();
}

void Installation::stepFinished(const JobResult &result)
{
    // Called from the job's own signal: it goes once that has returned.
    Job *job = m_job.release();
    job->deleteLater();
    switch (std::exchange(m_step, Step::None)) {
    case Step::None:
        break;
    case Step::Recovery:
        recovered(result, job);
        break;
    case Step::ManifestFetch:
        manifestFetched(result, job);
        break;
    case Step::Planning:
        planned(result, job);
        break;
    case Step::RangeFetch:
        rangesFetched(result, job);
        break;
    case Step::Download:
        downloaded(result, job);
        break;
    case Step::Opening:
        opened(result);
        break;
    case Step::StickCheck:
        checked(result, job);
        break;
    case Step::SetAside:
    case Step::Removal:
        removed(result, job);
        break;
    case Step::Extraction:
        extracted(result);
        break;
    case Step::Completion:
        completed(result, job);
        break;
    case Step::Undo:
        undone(result);
        break;
    }
}

void Installation::checkStick()
{
    if (!m_stick.isNull() && !m_stick.isStillThere()) {
        m_stickLost = true;
        report(Report::WentAway);
    }
}

bool Installation::findStick()
{
    // The root and its identity come from this search together; a drive found earlier is
    // kept with the identity it was found with.
    Stick found = labelledStick(m_seams);
    if (found.isNull() && m_stick.isNull())
        found = registryStick(m_seams);
    if (!found.isNull()) {
        m_stick = found;
        m_stickLost = false;
        return true;
    }
    return !m_stick.isNull();
}

// An installation that a kill, a power cut or a pulled stick interrupted is finished, or
// the previous one put back, before anything else is offered.
void Installation::resume()
{
    if (isRunning() || m_step != Step::None || m_stickLost || m_stick.isNull())
        return;
    if (!InstallJournal::exists(m_stick.root())) {
        // What a kill left of the installer's own temporaries: one listing of the root, so
        // that the version check is asked at once.
        PreviousInstallation::removeTemporaries(m_stick.root());
        startVersionCheck();
        return;
    }
    report(Report::Restoring);
    run(Step::Recovery, new StickRecovery(m_stick, m_seams.packagePublicKeys));
}

void Installation::recovered(const JobResult &result, Job *job)
{
    if (m_stopping) {
        emit stopped();
        return;
    }
    const PreviousInstallation::Recovery &recovery = static_cast<StickRecovery *>(job)->recovery();
    switch (result.as<StickRecovery::Code>()) {
    case StickRecovery::Code::WentAway:
        m_stickLost = true;
        report(Report::WentAway);
        return;
    case StickRecovery::Code::Untrusted: {
        qWarning().noquote() << "interrupted installation: not acted on:" << recovery.problem;
        Status status = this->status(Report::UntrustedJournal);
        status.entry = result.entry;
        status.path = result.path;
        report(status);
        return;
    }
    case StickRecovery::Code::Cancelled:
    case StickRecovery::Code::Failed:
        qWarning().noquote() << "interrupted installation:" << recovery.problem;
        report(Report::RecoveryFailed, recovery.problem);
        return;
    case StickRecovery::Code::Recovered:
        m_leftover = recovery.leftover;
        break;
    case StickRecovery::Code::Nothing:
        break;
    }
    startVersionCheck();
}

void Installation::cancel()
{
    // What finishes the run or puts the old installation back is not stopped halfway.
    if (isRunning() && m_job && m_step != Step::Completion && m_step != Step::Undo)
        m_job->cancel();
}

void Installation::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    // A recovery stops at its next step, its journal kept for the next start.
    if (m_step == Step::Recovery)
        m_job->cancel();
    else if (isRunning())
        cancel();
    else
        emit stopped();
}

void Installation::launch()
{
    const QString program = m_stick.root() + QStringLiteral("/Windows/TavoStudio.exe");
    const QString directory = m_stick.root() + QStringLiteral("/Windows");
    if (!m_seams.launch(program, directory))
        qDebug() << "Can not start";
    emit finished();
}

// Beside any run: what it accepts changes only what the next run offers.
void Installation::startVersionCheck()
{
    report(Report::CheckingVersion);
    if (m_versionCheck && m_versionCheck->isRunning())
        return;
    m_versionCheck = std::make_unique<VersionCheck>(m_host, m_seams.packagePublicKeys, this);
    m_versionCheck->setObjectName(QStringLiteral("versionCheck"));
    connect(m_versionCheck.get(), &VersionCheck::finished, this, &Installation::versionChecked);
    m_versionCheck->start();
}

void Installation::versionChecked(const JobResult &result)
{
    const VersionResult offer = m_versionCheck->versionResult();
    // Called from the check's own signal: it goes once that has returned.
    m_versionCheck.release()->deleteLater();
    if (!result.done()) {
        if (result.as<VersionCheck::Code>() == VersionCheck::Code::Refused)
            m_offer = VersionResult();
        if (!isRunning())
            report(result.cancelled() ? Report::VersionAborted : Report::VersionError);
        return;
    }
    m_offer = offer;
    emit versionOffered(m_offer.version, m_stick.root());
    const std::optional<ReleaseRefusal> refusal =
        m_offer.release ? m_releaseRecord.refusal(m_stick.root(), *m_offer.release) : std::nullopt;
    if (!refusal && m_offer.release)
        m_releaseRecord.remember(*m_offer.release);
    if (isRunning())
        return;
    Status status = refusal ? refused(*refusal) : this->status(Report::ReadyToInstall);
    status.leftover = std::exchange(m_leftover, QString());
    report(status);
}

void Installation::install()
{
    if (m_stopping || m_step != Step::None || m_stage != Stage::Idle)
        return;
    if (!m_seams.packagePublicKeys.isEmpty() && !m_offer.release) {
        // Nothing is fetched that no signed document names: ask for one again instead.
        if (!m_versionCheck || !m_versionCheck->isRunning())
            startVersionCheck();
        return;
    }
    // Nothing is fetched for a stick that is no longer there.
    if (m_stickLost || m_stick.isNull() || !m_stick.isStillThere()) {
        report(Report::WentAway);
        return;
    }
    // Checked again at each install: the stick may have been written since.
    if (const std::optional<ReleaseRefusal> refusal =
            m_offer.release ? m_releaseRecord.refusal(m_stick.root(), *m_offer.release) : std::nullopt) {
        report(refused(*refusal));
        return;
    }
    report(Report::Downloading);
    enterStage(Stage::Downloading);
    m_run = Run();
    m_run.release = m_offer.release;
    m_run.version = m_offer.version;
    // A release that lists its files is compared with the stick first.
    if (m_run.release && m_run.release->hasManifest() && !m_seams.packagePublicKeys.isEmpty()) {
        auto *fetch = new ManifestFetch(m_host, *m_run.release);
        fetch->setObjectName(QStringLiteral("manifestFetch"));
        run(Step::ManifestFetch, fetch);
        return;
    }
    startDownload();
}

void Installation::startDownload()
{
    m_run.fetch = Fetch::Whole;
    auto *download = new PackageDownload(m_host, m_seams, m_seams.packagePublicKeys, m_run.version, m_run.release,
                                         m_downloadState);
    download->setObjectName(QStringLiteral("packageDownload"));
    connect(download, &Job::progress, this, &Installation::downloadProgress);
    run(Step::Download, download);
}

void Installation::manifestFetched(const JobResult &result, Job *job)
{
    if (result.cancelled() || m_stopping) {
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
        return;
    }
    // The list only spares work: without it the whole package is fetched and checked.
    if (!result.done()) {
        qDebug() << "without the release's list of files, the whole package is fetched";
        startDownload();
        return;
    }
    const auto *fetch = static_cast<ManifestFetch *>(job);
    m_run.manifest = fetch->manifest();
    m_run.manifestBytes = fetch->manifestBytes();
    // The case probe, the comparison and any renames to the release's spelling.
    auto *plan = new UpdatePlan(m_stick, *m_run.manifest, m_run.manifestBytes, m_run.release->line);
    connect(plan, &Job::progress, this, [this](qint64 read, qint64 total) {
        if (total > 0)
            setProgress(percentOf(read, total));
    });
    run(Step::Planning, plan);
}

void Installation::planned(const JobResult &result, Job *job)
{
    using Code = UpdatePlan::Code;
    if (result.as<Code>() == Code::Cancelled || m_stopping) {
        end(m_stopping ? Report::Cancelled : Report::DownloadAborted);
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
        startDownload();
        return;
    case Code::Done: {
        // Only what differs is fetched and written; the files the stick holds stay.
        m_run.wanted = plan.wanted;
        m_run.kept = plan.kept;
        qDebug().noquote() << "fetching" << m_run.wanted.size() << "files,"
                           << RangeFetch::bytesOf(RangeFetch::rangesFor(*m_run.manifest, m_run.wanted))
                           << "bytes of the package";
        auto *fetch = new RangeFetch(m_host, m_seams, *m_run.release, *m_run.manifest, m_run.wanted,
                                     QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                         + QStringLiteral("/temp-update.zip"));
        fetch->setObjectName(QStringLiteral("rangeFetch"));
        connect(fetch, &Job::progress, this, &Installation::downloadProgress);
        run(Step::RangeFetch, fetch);
        return;
    }
    case Code::Exact:
    case Code::Cancelled:
        break;
    }
    // Every file is there as the release has it, and nothing else of an installation: only
    // the record is written; the next Install writes it where it could not be.
    run(Step::Completion, new Completion(m_stick, m_run.release, std::nullopt));
}

void Installation::rangesFetched(const JobResult &result, Job *job)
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
        startDownload();
        return;
    case RangeFetch::Code::Done:
        break;
    }
    m_run.fetch = Fetch::Update;
    m_run.packageFile = static_cast<RangeFetch *>(job)->fileName();
    report(Report::DownloadReady);
    // A stop that came while the fetch ended lets nothing new start.
    if (m_stopping)
        end(Report::Cancelled);
    else
        open();
}

void Installation::downloaded(const JobResult &result, Job *job)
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
    m_run.packageFile = static_cast<PackageDownload *>(job)->fileName();
    report(Report::DownloadReady);
    if (m_stopping)
        end(Report::Cancelled);
    else
        open();
}

// A package that cannot be used must not cost the user the installation they have, so its
// directory is read, on the kit's worker thread, before anything on the stick changes. An
// update's fetched entries are read through and must each give their signed SHA-256; the
// release's folders come too, so that none is missing at the end.
void Installation::open()
{
    m_run.zip = std::make_unique<CkZip>();
    CkTask *task = nullptr;
    if (m_run.fetch == Fetch::Update) {
        QList<CkZip::ExpectedEntry> expected;
        for (const ManifestEntry &entry : std::as_const(m_run.wanted))
            expected.append({entry.path, quint64(entry.size), entry.sha256});
        for (const ManifestEntry &entry : m_run.manifest->entries()) {
            if (entry.folder)
                expected.append({entry.path, 0, {}});
        }
        task = m_run.zip->OpenPartialZipAsync(m_run.packageFile, expected);
    } else {
        task = m_run.zip->OpenZipAsync(m_run.packageFile);
    }
    if (!task) {
        qDebug().noquote() << m_run.zip->lastErrorText() + QStringLiteral("\r\n");
        end(Report::InstallerError);
        return;
    }
    // A cancel that comes with the stage reaches the job.
    run(Step::Opening, new CkJob(task, m_run.zip->lastErrorText()));
    enterStage(Stage::Opening);
}

void Installation::opened(const JobResult &result)
{
    if (m_run.fetch == Fetch::Update && !result.cancelled() && !m_run.zip->isOpen() && !m_stopping) {
        // Bytes that are not the listed ones came for a range: the whole package then.
        restartWhole(m_run.zip->lastErrorText());
        return;
    }
    if (result.cancelled() || !m_run.zip->isOpen() || m_stopping) {
        qDebug().noquote() << m_run.zip->lastErrorText() + QStringLiteral("\r\n");
        end(result.cancelled() || m_stopping ? Report::Cancelled : Report::InstallerError);
        return;
    }
    // An update writes what the list names, a whole installation what the directory does:
    // they must be one, or the two could leave the stick otherwise.
    if (m_run.manifest && m_run.release && m_run.manifest->packageSha256() == m_run.release->sha256) {
        if (const QString difference = directoryDifference(*m_run.manifest, m_run.zip->directory());
            !difference.isEmpty()) {
            qWarning().noquote() << "the release's list of files is not its package's directory:" << difference;
            end(Report::InstallerError);
            return;
        }
    }
    // The checks look at every path of the package on the stick; the stage stays Opening.
    const CkZip *archive = m_run.zip.get();
    run(Step::StickCheck,
        new StickCheck(m_stick, m_seams.driveSpace, archive->entryPaths(), archive->entrySizes(),
                       [archive](quint64 unit) { return archive->spaceNeeded(unit); },
                       m_run.fetch == Fetch::Update ? m_run.kept : QStringList()));
}

void Installation::checked(const JobResult &result, Job *job)
{
    const StickCheck::Result &check = static_cast<StickCheck *>(job)->check();
    if (!result.done() || m_stopping) {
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
        case StickCheck::Code::Cancelled:
        case StickCheck::Code::Done:
            break;
        }
        end(status);
        return;
    }
    if (m_run.fetch == Fetch::Update && !check.settingAside) {
        // What stays cannot be kept apart from what goes without room for both.
        restartWhole(QStringLiteral("no room to keep what it replaces"));
        return;
    }
    if (check.settingAside) {
        InstallJournal journal = check.journal;
        // A start after a kill then deletes nothing the release does not name; a release
        // signed without a list is carried so that its journal is not taken for one that
        // may name only what a removal deletes.
        if (m_run.release && m_run.release->hasManifest() && m_run.manifest
            && m_run.manifest->packageSha256() == m_run.release->sha256) {
            journal.release = m_run.release->line;
            journal.manifest = m_run.manifestBytes;
        } else if (m_run.release && !m_run.release->hasManifest()) {
            journal.release = m_run.release->line;
        }
        // The new record is written inside the installation, the old one set aside with it.
        journal.record = m_run.release.has_value();
        // Its largest form (the longest state's name), before anything moves: a journal its
        // reader refuses would leave every later start unable to put the stick right.
        InstallJournal largest = journal;
        largest.state = InstallJournal::State::SettingAside;
        if (const qint64 size = largest.serializedSize(); size > InstallJournal::sizeLimit) {
            qWarning().noquote() << "the journal would take" << size << "bytes, more than" << InstallJournal::sizeLimit;
            Status status = this->status(Report::TooManyFiles);
            status.detail = QString::number(journal.written.size());
            end(status);
            return;
        }
        m_run.journal = journal;
    }
    const auto part = [this](PreviousInstallation::Part part) {
        report(part == PreviousInstallation::Part::WindowsFiles ? Report::UninstallingWindows
                                                                : Report::UninstallingMac);
    };
    Job *removal = nullptr;
    if (m_run.journal) {
        auto *setAside = new SetAside(m_stick, *m_run.journal, this);
        connect(setAside, &SetAside::partChanged, this, part);
        removal = setAside;
    } else {
        auto *remove = new Removal(m_stick, this);
        connect(remove, &Removal::partChanged, this, part);
        removal = remove;
    }
    connect(removal, &Job::progress, this, [this](qint64 done, qint64 total) { setProgress(percentOf(done, total)); });
    // The stage first: a test's hook goes into the job as the stage changes, before it starts.
    enterStage(Stage::Removing);
    run(m_run.journal ? Step::SetAside : Step::Removal, removal);
}

void Installation::removed(const JobResult &result, Job *job)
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
    if (m_run.journal)
        m_run.journal->state = InstallJournal::State::Extracting;
    // A Cancel that came as the job ended aborts too: what it set aside goes back.
    if (result.cancelled() || job->cancelAsked() || m_stopping) {
        if (result.cancelled())
            m_run.journal.reset();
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

void Installation::startExtraction()
{
    // The archive was opened and its directory read before the removal.
    m_run.zip->setReadBack(m_seams.readBack);
    if (m_run.fetch == Fetch::Update) {
        // The files kept were compared before anything was written: the update's writes can
        // land on them, so they are proven with the written ones, against their signed SHA-256.
        const QSet<QString> kept(m_run.kept.cbegin(), m_run.kept.cend());
        QList<CkZip::ExpectedEntry> unwritten;
        for (const ManifestEntry &entry : m_run.manifest->entries()) {
            if (!entry.folder && kept.contains(entry.path))
                unwritten.append({entry.path, quint64(entry.size), entry.sha256});
        }
        m_run.zip->setAlsoReadBack(unwritten);
    }
    CkTask *task = m_run.zip->UnzipAsync(m_stick.root());
    if (!task) {
        qDebug().noquote() << m_run.zip->lastErrorText() + QStringLiteral("\r\n");
        end(Report::InstallerError);
        return;
    }
    auto *extraction = new CkJob(task, m_run.zip->lastErrorText());
    connect(extraction, &CkJob::readingBackStarted, this, [this] { report(Report::CheckingStick); });
    connect(extraction, &Job::progress, this, [this](qint64 done, qint64 total) { setProgress(percentOf(done, total)); });
    setProgress(0);
    report(Report::Installing);
    run(Step::Extraction, extraction);
    enterStage(Stage::Extracting);
}

void Installation::extracted(const JobResult &result)
{
    // The package is closed, so that the next run can replace it.
    m_run.zip.reset();
    if (!result.done()) {
        qDebug().noquote() << "extraction:" << result.detail;
        Status status = this->status(Report::InstallerError);
        if (result.cancelled())
            status.report = Report::Cancelled;
        else if (result.code == CkJob::ReadBack)
            status.report = Report::NotKept;
        status.entry = result.entry;
        if (!result.entry.isEmpty())
            status.path = QDir::toNativeSeparators(m_stick.root() + QLatin1Char('/') + result.entry);
        m_run.extraction = result.code;
        undoThen(status);
        return;
    }
    // The record, the journal's Complete and the clean-up; the stage stays Extracting.
    auto *completion = new Completion(m_stick, m_run.release, m_run.journal);
    connect(completion, &Completion::cleanupStarted, this, [this] { report(Report::RemovingPrevious); });
    run(Step::Completion, completion);
}

void Installation::completed(const JobResult &result, Job *job)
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
    if (m_run.journal) {
        // The completion put the old installation back itself, or says why it could not.
        const QString problem = result.code == Completion::WentAway ? result.detail : completion->undoProblem();
        if (!problem.isEmpty()) {
            qWarning().noquote() << "the previous installation could not be put back:" << problem;
            status.previousAside = !m_run.journal->moved.isEmpty();
        } else {
            status.previousKept = true;
        }
    }
    end(status);
}

void Installation::undoThen(const Status &ending)
{
    if (!m_run.journal) {
        end(ending);
        return;
    }
    m_run.ending = ending;
    run(Step::Undo, new Undo(m_stick, *m_run.journal));
}

void Installation::undone(const JobResult &result)
{
    Status status = m_run.ending;
    // An aborted removal says so alone, as it always did.
    if (status.report != Report::UninstallAborted) {
        if (!result.done()) {
            qWarning().noquote() << "the previous installation could not be put back:" << result.detail;
            status.previousAside = !m_run.journal->moved.isEmpty();
            // A stick that refused the package's writes and then the undo's keeps the old
            // installation aside, for the next start's recovery.
            if (status.previousAside && (m_run.extraction == CkJob::Write || m_run.extraction == CkJob::Flush))
                status.report = Report::WritesRefused;
        } else if (!m_run.journal->moved.isEmpty()) {
            status.previousKept = true;
        }
    }
    end(status);
}

void Installation::restartWhole(const QString &why)
{
    qWarning().noquote() << "update:" << why << "- the whole package is fetched instead";
    m_run.zip.reset();
    report(Report::Downloading);
    enterStage(Stage::Downloading);
    startDownload();
}
