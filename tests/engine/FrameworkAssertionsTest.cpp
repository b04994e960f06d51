// The shared code's assertions are on in the test programs: a failed one, the framework's own or a
// function's check that it runs on the message thread, fails the test that runs, on whichever
// thread it fired.
#include "state/StateTreeWriter.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

TEST (FrameworkAssertions, AFailedOneFailsTheTestThatRunsOnAnyThread)
{
    struct Case { const char* what; std::function<void()> fault; };
    const Case cases[] = {
        { "the framework's own, on the test's thread", [] { juce::XmlElement ("not a name"); } },
        { "a message-thread function called on another thread", [] { std::thread ([] { StateTreeWriter().close(); }).join(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS (c.fault(), "JUCE Assertion failure in ");
    }
}
