/*
 * Encodes each tree change as Base64 text when the framework reports it, queues it under a lock,
 * and lets the timer drain the queue in one batch; the lock is the only state shared between the
 * reporting thread and the message thread.
 */
#include "lorquist_juce_web_ui/BrowserValueTreeSynchroniser.h"

namespace lorquist::BrowserIntegration
{
    BrowserValueTreeSynchroniser::BrowserValueTreeSynchroniser (const juce::ValueTree& tree, const juce::Identifier& id,
                                                                BrowserIntegration& router)
        : juce::ValueTreeSynchroniser (tree),
          treeId (id),
          browserIntegration (router)
    {
        startTimer (flushIntervalMs);
    }

    BrowserValueTreeSynchroniser::~BrowserValueTreeSynchroniser()
    {
        stopTimer();
    }

    void BrowserValueTreeSynchroniser::stateChanged (const void* encodedChange, size_t encodedChangeSize)
    {
        // Encoded before the lock is taken, so the lock is held only for the append.
        auto text = juce::Base64::toBase64 (encodedChange, encodedChangeSize);
        const juce::ScopedLock lock (pendingChangesLock);
        pendingChanges.add (std::move (text));
    }

    void BrowserValueTreeSynchroniser::timerCallback()
    {
        flushUpdates();
    }

    void BrowserValueTreeSynchroniser::flushUpdates()
    {
        // Until the page is ready the queue keeps growing; the first ready flush sends all of it
        // at once.
        if (! browserIntegration.pageReady)
            return;

        juce::StringArray changes;
        {
            // Taken and cleared in one step; the send happens outside the lock so a worker that
            // changes the tree never waits for the page.
            const juce::ScopedLock lock (pendingChangesLock);
            if (pendingChanges.isEmpty())
                return;
            changes.swapWith (pendingChanges);
        }

        juce::DynamicObject::Ptr batch (new juce::DynamicObject());
        batch->setProperty ("treeId", treeId.toString());
        batch->setProperty ("changes", changes);
        // Goes through the router directly, so the event name carries no client prefix.
        browserIntegration.sendEventToBrowser ("valueTreeStateChange", juce::var (batch.get()));
    }
} // namespace lorquist::BrowserIntegration
