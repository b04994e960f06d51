/*
 * Implements the tether's handshake with one mutex and condition variable. The worker sets inside
 * in reenter and clears it in leave, notifying each time, while abandon sets the mark and waits
 * until the worker is outside, then reads whether it left for model code. The thread-local pointer
 * set by Attachment lets outsideTheProcessor and the parking callback find the running worker's
 * tether. Call times are steady_clock milliseconds, stored as the moment counting starts.
 */
#include "tether/WorkerTether.h"

#include "tether/AbandonedCallParking.h"

#include <algorithm>
#include <chrono>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
    // This is null on threads with no live Attachment, and nested Attachments restore the pointer
    // they found.
    thread_local WorkerTether* tetherOfThisThread = nullptr;

    double nowMilliseconds() noexcept
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }
} // namespace

WorkerTether::Attachment::Attachment (WorkerTether& t) : tether (t), previous (tetherOfThisThread)
{
    // These are recorded on each attach, so the thread id and CPU clock follow whichever thread
    // runs the tether's latest job.
    tether.workerThreadId = static_cast<pid_t> (::syscall (SYS_gettid));
    clockid_t clock {};
    if (pthread_getcpuclockid (pthread_self(), &clock) == 0)
    {
        tether.workerClock = clock;
        tether.hasWorkerClock = true;
    }

    // Attaching to a tether that is already abandoned throws before the pointer is set, so the
    // job's body never runs, and the destructor is not called because construction did not finish.
    if (! tether.reenter())
        throw WorkerAbandoned();
    tetherOfThisThread = &tether;
}

WorkerTether::Attachment::~Attachment()
{
    tetherOfThisThread = previous;
    tether.leave (Outside::runtimeWork);
}

void WorkerTether::leave (Outside what, double allowanceMs) noexcept
{
    const std::lock_guard<std::mutex> hold (lock);
    const bool modelCode = what == Outside::modelCall;
    // For example, a model call left at 1000 ms with a 300 ms allowance counts from 1300, so
    // millisecondsInModelCall reads -100 at 1200 and 50 at 1350. Runtime work stores 0, which
    // reads as no call.
    callCountsFrom = modelCode ? nowMilliseconds() + std::max (0.0, allowanceMs) : 0.0;
    inModelCall = modelCode;
    inside = false;
    steppedOut.notify_all();
}

bool WorkerTether::reenter() noexcept
{
    const std::lock_guard<std::mutex> hold (lock);
    callCountsFrom = 0.0;
    inModelCall = false;
    if (abandoned)
        return false;
    inside = true;
    return true;
}

void WorkerTether::checkpoint()
{
    // An abandonment marked just after this check is seen at the next leave, reenter or
    // checkpoint.
    if (abandoned)
    {
        leave (Outside::runtimeWork);
        throw WorkerAbandoned();
    }
}

bool WorkerTether::abandon()
{
    bool insideModelCode = false;
    {
        std::unique_lock<std::mutex> hold (lock);
        abandoned = true;
        // This blocks while the worker is between a reenter and the next leave. A tether never
        // attached has inside false, so the wait returns at once.
        steppedOut.wait (hold, [this] { return ! inside; });
        insideModelCode = inModelCall;
    }

    // Back from the call, it unwinds by itself; inside the model's code, it is stopped there.
    if (insideModelCode)
        AbandonedCallParking::park (workerThreadId);
    return insideModelCode;
}

double WorkerTether::millisecondsInModelCall() const noexcept
{
    // The value is read once, so the sign test and the subtraction use the same start.
    const double countsFrom = callCountsFrom;
    return countsFrom > 0.0 ? nowMilliseconds() - countsFrom : 0.0;
}

bool WorkerTether::workerCpuClock (clockid_t& clock) const noexcept
{
    if (! hasWorkerClock)
        return false;
    clock = workerClock;
    return true;
}

WorkerTether* WorkerTether::current() noexcept
{
    return tetherOfThisThread;
}
