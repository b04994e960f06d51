/*
 * Runs queued requests one at a time on its own thread and hands each reply back on the message
 * thread, in the order the requests were added. add() queues under the lock and wakes the thread;
 * run() takes the front request, runs its work outside the lock, then moves it to finished and
 * triggers an async update. handleAsyncUpdate() answers everything finished so far. The queues and
 * the stopping flag are shared under one mutex.
 */
#include "lorquist_juce_web_ui/FileRequestWorker.h"

#include <pthread.h>

namespace lorquist::BrowserIntegration
{
    FileRequestWorker::FileRequestWorker (Answer a)
        : answer (std::move (a)),
          thread ([this] { run(); })
    {
    }

    FileRequestWorker::~FileRequestWorker()
    {
        // The replies still to come are handed over here.
        JUCE_ASSERT_MESSAGE_THREAD
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopping = true;
        }
        wake.notify_all();
        // The thread returns only once waiting is empty, so every request accepted before
        // destruction has run by the time join returns.
        thread.join();

        // No async callback may come after destruction; the replies it would have delivered are
        // answered synchronously just below.
        cancelPendingUpdate();
        answerFinished();
    }

    void FileRequestWorker::add (juce::String uid, Work work, juce::String failureReply)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            waiting.push_back ({ std::move (uid), std::move (work), std::move (failureReply) });
        }
        wake.notify_one();
    }

    void FileRequestWorker::run()
    {
        pthread_setname_np (pthread_self(), threadName);

        std::unique_lock<std::mutex> guard (lock);
        for (;;)
        {
            // Once stopping is set, the loop still takes requests until the queue is empty, and
            // only then returns.
            wake.wait (guard, [this] { return stopping || ! waiting.empty(); });
            if (waiting.empty())
                return;

            auto request = std::move (waiting.front());
            waiting.pop_front();
            // Unlocked while the work runs, so add() from the message thread never waits on a long
            // file operation.
            guard.unlock();

            try
            {
                // If work throws, reply keeps the failure text given to add().
                request.reply = request.work();
            }
            catch (...)
            {
                // The reply already holds the failure text.
            }
            // The request's payload (a whole file, perhaps) is let go here, not on the message thread.
            request.work = nullptr;

            guard.lock();
            finished.push_back (std::move (request));
            triggerAsyncUpdate();
        }
    }

    void FileRequestWorker::handleAsyncUpdate() { answerFinished(); }

    void FileRequestWorker::answerFinished()
    {
        std::deque<Request> ready;
        {
            const std::lock_guard<std::mutex> guard (lock);
            ready.swap (finished);
        }

        for (auto& request : ready)
            answer (request.uid, request.reply);
    }
} // namespace lorquist::BrowserIntegration
