#pragma once

#include <QMetaObject>
#include <QPointer>

#include <utility>

// A thread job's own signal, from its work: call runs on the job's thread with the job, in
// order with the job's other posts, and not at all once the job is gone. The job's
// destructor waits for the work, so the job is there whenever the work posts.
template <typename JobType, typename Call>
void postToJob(const QPointer<JobType> &job, Call call)
{
    QMetaObject::invokeMethod(
        job.data(),
        [job, call = std::move(call)] {
            if (JobType *target = job.data())
                call(target);
        },
        Qt::QueuedConnection);
}
