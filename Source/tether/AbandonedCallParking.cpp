/*
 * Registers, once per process, a global operator-start callback with the model runtime, and lowers
 * a given thread to the idle scheduling class. For a thread whose tether does not call for
 * parking, the callback returns no context and the operator goes on. For a thread that does, it
 * marks the tether parked and waits for ever on a condition that nothing signals.
 */
#include "tether/AbandonedCallParking.h"

#include "tether/WorkerTether.h"

#include <ATen/record_function.h>

#include <condition_variable>
#include <mutex>

#include <sched.h>

namespace
{
    std::mutex& parkingLock()
    {
        static auto* lock = new std::mutex(); // never destroyed: parked threads wait on it to the end
        return *lock;
    }

    std::condition_variable& neverSignalled()
    {
        static auto* condition = new std::condition_variable();
        return *condition;
    }

    std::unique_ptr<at::ObserverContext> parkIfAbandoned (const at::RecordFunction&)
    {
        auto* tether = WorkerTether::current();
        if (tether == nullptr || ! tether->mustPark())
            return nullptr;

        std::unique_lock<std::mutex> hold (parkingLock());
        tether->markParked();
        // The loop also absorbs spurious wake-ups, so the thread never leaves the wait and the
        // operator never runs.
        for (;;)
            neverSignalled().wait (hold);
    }

    void installParkingCallback()
    {
        // call_once makes every later park skip registration, so the callback is added only once,
        // however many workers are abandoned.
        static std::once_flag installed;
        std::call_once (installed, []
        {
            at::addGlobalCallback (at::RecordFunctionCallback (parkIfAbandoned).needsInputs (false));
        });
    }
} // namespace

void AbandonedCallParking::park (pid_t threadId)
{
    installParkingCallback();

    if (threadId > 0)
    {
        sched_param lowest {};
        // The result is not checked, and parking at the next operator does not depend on it.
        sched_setscheduler (threadId, SCHED_IDLE, &lowest);
    }
}
