#pragma once

// The shared code keeps the framework's assertions (jassert, JUCE_ASSERT_MESSAGE_THREAD) in every
// build (JUCE_LOG_ASSERTIONS) and writes a failed one to the framework's log. In a test program
// that fails the test that runs, whichever thread it fired on; one that fires while no test runs
// fails the program.
#include <juce_core/juce_core.h>

#include <atomic>
#include <initializer_list>

namespace calbrix_test
{
    // Makes failed assertions fail tests, from here on; once, from main, before any thread starts.
    void failTestsOnFrameworkAssertions();

    // True once an assertion failed while no test ran.
    bool frameworkAssertionFailedOutsideATest();

    // While one lives, failed assertions at these places ("juce_XmlElement.cpp:72") are still
    // logged but fail no test. Only for a test that feeds the framework hostile input on purpose:
    // there an assertion at such a place says no more than that the input is what the test made
    // it, and the processor refuses that input or repairs what it left. Each user names its places
    // and says why.
    class ToleratedFrameworkAssertions
    {
    public:
        explicit ToleratedFrameworkAssertions (std::initializer_list<const char*> places);
        ~ToleratedFrameworkAssertions();

    private:
        juce::StringArray places;

        JUCE_DECLARE_NON_COPYABLE (ToleratedFrameworkAssertions)
    };

    // For a helper program of the tests, which has no test of its own to fail: while it lives,
    // failed assertions are logged and remembered, so that the program can end in failure.
    class AssertionsFailTheProgram : public juce::Logger
    {
    public:
        AssertionsFailTheProgram() { juce::Logger::setCurrentLogger (this); }
        ~AssertionsFailTheProgram() override { juce::Logger::setCurrentLogger (nullptr); }

        bool anyFailed() const noexcept { return failed; }

    private:
        void logMessage (const juce::String& message) override
        {
            juce::Logger::outputDebugString (message);
            if (message.startsWith ("JUCE Assertion failure"))
                failed = true;
        }

        std::atomic<bool> failed { false };
    };
} // namespace calbrix_test
