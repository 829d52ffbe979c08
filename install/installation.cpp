#include "installation.h"

#include "downloadhost.h"
#include "drivesearch.h"
#include "installjournal.h"
#include "installrun.h"
#include "previousinstallation.h"
#include "stickrecovery.h"

#include <QDebug>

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

// A running job is cancelled and its thread joined; a run undoes an extraction that ran.
Installation::~Installation() = default;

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
        // From Opening where an update falls back to the whole package, from Extracting
        // where it does so while its ranges were being written, the old installation put back.
        return from == Stage::Idle || from == Stage::Opening || from == Stage::Extracting;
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
    return Status::of(report, m_stick.root());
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

Installation::Status Installation::refused(const ReleaseRefusal &refusal) const
{
    Status status =
        this->status(refusal.against == ReleaseRefusal::Against::Stick ? Report::OlderThanStick : Report::OlderThanSeen);
    status.detail = refusal.offered;
    status.other = refusal.held;
    return status;
}

// The recovery or a run: the installation's child, found by its class.
void Installation::start(Step step, Job *job)
{
    job->setParent(this);
    m_step = step;
    m_job.reset(job);
    connect(job, &Job::finished, this, &Installation::jobFinished);
    job->start();
}

void Installation::jobFinished(const JobResult &result)
{
    // Called from the job's own signal: it goes once that has returned.
    Job *job = m_job.release();
    job->deleteLater();
    if (std::exchange(m_step, Step::None) == Step::Recovery)
        recovered(result, job);
}

void Installation::runEntered(Stage stage)
{
    // Its last stage ends the run, so that an Install clicked as the window shows it starts the next.
    if (m_step == Step::Run && (stage == Stage::Idle || stage == Stage::Installed)) {
        disconnect(m_job.get(), &Job::finished, this, &Installation::jobFinished);
        m_job.release()->deleteLater();
        m_step = Step::None;
    }
    enterStage(stage);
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
    start(Step::Recovery, new StickRecovery(m_stick, m_seams.packagePublicKeys));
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
    if (m_step == Step::Run && isRunning())
        static_cast<InstallRun *>(m_job.get())->cancelStep();
}

void Installation::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    // A recovery stops at its next step, its journal kept for the next start; a run cancels
    // its job and starts nothing new.
    if (m_job)
        m_job->cancel();
    else if (!isRunning())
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
    // The run takes the release offered now; a version check answered meanwhile changes only
    // what the next run offers.
    auto *run = new InstallRun(m_seams, m_host, m_downloadState, m_stick, m_offer.release, m_offer.version);
    connect(run, &InstallRun::stageEntered, this, &Installation::runEntered);
    connect(run, &InstallRun::reported, this, &Installation::statusChanged);
    connect(run, &InstallRun::progressed, this, &Installation::setProgress);
    connect(run, &InstallRun::downloadProgress, this, &Installation::downloadProgress);
    start(Step::Run, run);
}
