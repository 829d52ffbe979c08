// Placeholder until the kit lands.
#include "ckzip.h"
#include "cktask.h"
struct CkZip::Private {};
CkZip::CkZip() : d(new Private) {}
CkZip::~CkZip() { delete d; }
bool CkZip::OpenZip(const QString &) { return false; }
QString CkZip::lastErrorText() const { return QStringLiteral("not implemented"); }
CkTask *CkZip::UnzipAsync(const QString &) { return nullptr; }
struct CkTask::State {};
CkTask::CkTask(std::shared_ptr<State> s) : d(std::move(s)) {}
CkTask::~CkTask() = default;
bool CkTask::Run() { return false; }
bool CkTask::isFinished() const { return true; }
int CkTask::percentDone() const { return 0; }
int CkTask::statusInt() const { return TASK_STATUS_ABORTED; }
bool CkTask::Cancel() { return false; }
bool CkTask::succeeded() const { return false; }
