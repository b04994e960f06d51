#pragma once

// The shared code keeps the framework's assertions (jassert, JUCE_ASSERT_MESSAGE_THREAD) in every
// build (JUCE_LOG_ASSERTIONS) and writes a failed one to the framework's log. In a test program
// that fails the test that runs, whichever thread it fired on; one that fires while no test runs
// fails the program.
#include <juce_core/juce_core.h>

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
} // namespace calbrix_test
