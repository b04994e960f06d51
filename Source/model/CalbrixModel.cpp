/*
 * Guards calls into the loaded module behind a timed lock on the wrapper, running each under
 * inference mode through outsideTheProcessor and catching std::exception. reset turns a busy lock
 * or an error into text (empty on success); the integer queries turn either into 0. A thread
 * marked by NeverWaitingThread tries the lock once and never waits.
 */
#include "model/CalbrixModel.h"

#include "tether/WorkerTether.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace
{
    // Per thread, so marking one thread leaves every other thread's waiting untouched.
    thread_local bool neverWaitForTheModel = false;

    const std::string modelBusyText = "the model is busy: a call into it has not come back\n";
} // namespace

std::string describeTorchError (const std::exception& error)
{
    // Only the runtime's own errors carry a message apart from their description.
    if (const auto* runtimeError = dynamic_cast<const c10::Error*> (&error))
        return std::string (runtimeError->what()) + "\n" + runtimeError->msg();
    return std::string (error.what()) + "\n";
}

// Nesting is not counted: an inner guard's end clears the mark for the outer one too.
Calbrix::NeverWaitingThread::NeverWaitingThread() noexcept { neverWaitForTheModel = true; }
Calbrix::NeverWaitingThread::~NeverWaitingThread() { neverWaitForTheModel = false; }

Calbrix::Calbrix()
    : inputs { torch::zeros ({ 2, 0 }) }
{
    // Inputs start empty until a load pushes its own zero-width input.
    inputs.clear();

    c10::InferenceMode guard;
    torch::jit::getProfilingMode() = false;
    torch::jit::setGraphExecutorOptimize (true);
}

std::unique_lock<Calbrix::CallLock> Calbrix::lockForCalls()
{
    std::unique_lock<CallLock> lock (moduleCallLock, std::defer_lock);
    if (neverWaitForTheModel)
        lock.try_lock();
    else
        lock.try_lock_for (std::chrono::milliseconds (callLockWaitMs));
    return lock;
}

std::string Calbrix::reset()
{
    const auto lock = lockForCalls();
    if (! lock.owns_lock())
        return "error resetting the model\n" + modelBusyText;

    c10::InferenceMode guard;
    try
    {
        outsideTheProcessor ([this] { module.get_method ("reset") (std::vector<c10::IValue> {}); });
        return {};
    }
    catch (const std::exception& e)
    {
        return "error resetting the model\n" + describeTorchError (e);
    }
}

int Calbrix::callIntegerMethod (const std::string& name)
{
    const auto lock = lockForCalls();
    // A busy model reads as 0, the same as a failed call.
    if (! lock.owns_lock())
        return 0;

    c10::InferenceMode guard;
    try
    {
        const auto result = outsideTheProcessor ([&] { return module.get_method (name) (std::vector<c10::IValue> {}); });
        // Narrowed without wrapping: a value beyond int is out of range, not some other number.
        const auto value = result.toInt();
        // For example 5000000000 clamps to 2147483647, where a plain cast would give 705032704.
        return static_cast<int> (std::clamp<int64_t> (value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

int Calbrix::calc_model_delay_samples()     { return callIntegerMethod ("calc_model_delay_samples"); }
int Calbrix::calc_buffering_delay_samples() { return callIntegerMethod ("calc_buffering_delay_samples"); }
