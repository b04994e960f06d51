/*
 * Queues writes under a mutex and makes them on the message thread, posting at most one
 * asynchronous delivery per run of writes. deliveryPosted stays set from the first post until
 * deliver finds the queue empty, and close makes what is left and then drops every later post.
 */
#include "state/StateTreeWriter.h"

void StateTreeWriter::post (std::function<void()> write)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        if (closed)
            return;
        pending.push_back (std::move (write));
        // A delivery already posted will also make this write, because deliver loops until the
        // queue is empty.
        if (deliveryPosted)
            return;
        deliveryPosted = true;
    }

    // One delivery for a run of writes. If the message loop is gone, close() makes them.
    juce::MessageManager::callAsync ([weak = std::weak_ptr<StateTreeWriter> (shared_from_this())]
    {
        // The weak pointer makes a delivery that arrives after the writer is gone do nothing.
        if (auto writer = weak.lock())
            writer->deliver();
    });
}

bool StateTreeWriter::hasPendingWrites() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return ! pending.empty();
}

void StateTreeWriter::deliver()
{
    for (;;)
    {
        std::function<void()> write;
        {
            const std::lock_guard<std::mutex> hold (lock);
            if (pending.empty())
            {
                deliveryPosted = false;
                return;
            }
            write = std::move (pending.front());
            pending.pop_front();
        }
        // The write runs with the lock released, so it may post another write, and this same loop
        // then makes it.
        write();
    }
}

void StateTreeWriter::close()
{
    JUCE_ASSERT_MESSAGE_THREAD
    deliver();
    const std::lock_guard<std::mutex> hold (lock);
    closed = true;
    pending.clear();
}
