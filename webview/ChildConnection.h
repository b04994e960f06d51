#pragma once

// Parent end of the web view's child process: starts the child, owns the two pipes and runs the one
// I/O thread that writes queued commands and reads the child's messages.
//
// Our own, with its own frames (PipeProtocol.h), rather than juce::ChildProcessCoordinator: the
// child must get the two pipe ends, GTK's X11 backend in its environment (XEmbed), none of this
// process's other descriptors (audio devices, the X connection) and an end together with its
// parent, of which juce::ChildProcess gives none; the child runs GTK's main loop, not the
// framework's, which the worker's end of the coordinator needs; the coordinator writes in the
// sender's call, which a child that stops reading would hold up, where a send here only queues,
// within a bound; and the owner hears how the child ended (exit code or signal).

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace calbrix_webview
{
    class ChildConnection
    {
    public:
        // Called on the I/O thread with each decoded message, and once with `connectionLost` when the
        // child closes its end or dies, after it has been reaped, with how it ended ("exit code 0",
        // "killed by signal 9"). The receiver must not block: it posts to the message thread.
        struct Receiver
        {
            std::function<void (juce::var)> message;
            std::function<void (const juce::String& howItEnded)> connectionLost;
        };

        // Starts the child (this same executable, with the child's arguments, then
        // `extraChildArguments`). On failure the connection stays closed: `isRunning` is false and
        // sends are dropped. At most `maxQueuedBytes` of messages wait for the child (see `send`).
        explicit ChildConnection (Receiver receiver, size_t maxQueuedBytes = queueByteLimit(),
                                  const juce::StringArray& extraChildArguments = {});

        // Stops the I/O thread and closes the command pipe (the child exits on end of file). The child
        // is reaped on a thread of its own, killed if it has not gone within a short grace period:
        // this returns without waiting for its end.
        ~ChildConnection();

        // How long the child is given to end by itself once this connection has gone, before it is
        // killed: half a second (a test that must not see it killed sets it far longer).
        void setEndGrace (juce::uint32 milliseconds) noexcept { endGraceMilliseconds = milliseconds; }

        // False once the child has been reaped (or could not be started): its id is then -1.
        bool isRunning() const noexcept { return childPid.load() > 0; }
        pid_t getChildPid() const noexcept { return childPid.load(); }

        // Queues one message for the child; never blocks on the pipe. Any thread. Once the child is
        // gone, messages are dropped rather than kept; so are those that would take what waits past
        // maxQueuedBytes (a child that has stopped reading), with one error line per run of them.
        void send (const juce::var& message);

        // What may wait by default: two of the largest messages (a page that reads large files
        // one after another), from the machine's memory as the messages' own limit is.
        static size_t queueByteLimit();

        // The arguments that make an executable run the child role; used by `isChildInvocation`.
        static constexpr const char* childRoleArgument = "--calbrix-webview-child";
        // The I/O thread's name, as tools that list threads show it.
        static constexpr const char* ioThreadName = "webview-io";

    private:
        void run();
        void wake();
        void forgetOutgoing();
        // The I/O thread's reaping of a child that closed its end: gives it `graceMilliseconds` to end,
        // then kills it; returns how it ended, or nothing once the owner is stopping the thread.
        juce::String reapChild (int graceMilliseconds);

        Receiver receiver;
        std::atomic<pid_t> childPid { -1 };
        int toChild = -1, fromChild = -1;
        int wakeRead = -1, wakeWrite = -1;

        std::mutex outgoingLock;
        std::vector<char> outgoing;
        const size_t maxQueuedBytes;
        juce::uint32 endGraceMilliseconds = 500;
        bool droppingForAFullQueue = false;
        std::atomic<bool> lost { false };
        std::atomic<bool> stopping { false };
        std::thread ioThread;

        JUCE_DECLARE_NON_COPYABLE (ChildConnection)
    };
} // namespace calbrix_webview
