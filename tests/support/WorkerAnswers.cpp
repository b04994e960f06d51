/*
 * The first live WorkerAnswers installs a shared profile on BackgroundProcess, and the last one
 * destroyed removes it, counted with an atomic. waitAfterHandover then waits until the profile's
 * poll count has risen by two from its value at the call, checking every 50 µs. It gives up with
 * false when the stop flag is set or workerAnswerMs passes.
 */
#include "WorkerAnswers.h"

#include "TestWaits.h"
#include "audio/BackgroundProcess.h"

#include <chrono>
#include <thread>

namespace calbrix_test
{
    namespace
    {
        BackgroundProcess::Profile workerProfile;
        std::atomic<int> watchesAlive { 0 };
    } // namespace

    WorkerAnswers::WorkerAnswers()
    {
        if (watchesAlive++ == 0)
            BackgroundProcess::profile = &workerProfile;
    }

    WorkerAnswers::~WorkerAnswers()
    {
        if (--watchesAlive == 0)
            BackgroundProcess::profile = nullptr;
    }

    bool WorkerAnswers::waitAfterHandover (const std::atomic<bool>* stop) const
    {
        // The target is taken relative to the count at the call, so polls made earlier never
        // satisfy the wait.
        const auto target = workerProfile.polls.load() + 2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (waits::workerAnswerMs);
        while (workerProfile.polls.load() < target)
        {
            if ((stop != nullptr && stop->load()) || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
        return true;
    }
} // namespace calbrix_test
