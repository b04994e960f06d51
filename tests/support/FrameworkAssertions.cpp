/*
 * Sends the framework's log through a logger that turns each "JUCE Assertion failure in" message
 * into a failure of the running gtest test, or into a flag checked after the run when no test
 * runs. Places named by live ToleratedFrameworkAssertions objects are skipped. Their list sits
 * behind one mutex, since assertions may fire on any thread.
 */
#include "FrameworkAssertions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace calbrix_test
{
    namespace
    {
        // The framework writes "JUCE Assertion failure in <file>:<line>" (juce_Logger.cpp).
        const juce::String assertionPrefix { "JUCE Assertion failure in " };

        std::mutex toleratedLock;
        juce::StringArray tolerated;
        std::atomic<bool> failedOutsideATest { false };

        bool isTolerated (const juce::String& place)
        {
            const std::lock_guard<std::mutex> hold (toleratedLock);
            return tolerated.contains (place);
        }

        class AssertionsFailTests : public juce::Logger
        {
            void logMessage (const juce::String& message) override
            {
                juce::Logger::outputDebugString (message);
                if (! message.startsWith (assertionPrefix) || isTolerated (message.substring (assertionPrefix.length())))
                    return;

                if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
                    ADD_FAILURE() << message;
                else
                    failedOutsideATest = true;
            }
        };
    } // namespace

    void failTestsOnFrameworkAssertions()
    {
        // Never destroyed: an assertion may fire on any thread until the process ends.
        static auto* log = new AssertionsFailTests();
        juce::Logger::setCurrentLogger (log);
    }

    bool frameworkAssertionFailedOutsideATest()
    {
        return failedOutsideATest;
    }

    ToleratedFrameworkAssertions::ToleratedFrameworkAssertions (std::initializer_list<const char*> placesToTolerate)
    {
        for (const auto* place : placesToTolerate)
            places.add (place);

        const std::lock_guard<std::mutex> hold (toleratedLock);
        tolerated.addArray (places);
    }

    ToleratedFrameworkAssertions::~ToleratedFrameworkAssertions()
    {
        const std::lock_guard<std::mutex> hold (toleratedLock);
        // Removes one entry per place, so overlapping tolerators each keep their own copy until
        // they end.
        for (const auto& place : places)
            tolerated.remove (tolerated.indexOf (place));
    }
} // namespace calbrix_test
