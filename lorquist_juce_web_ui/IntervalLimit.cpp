/*
 * Passes a call only when intervalMs, by the injected clock, has gone by since the last passing
 * call; the first passes, and refused calls move nothing.
 */
#include "lorquist_juce_web_ui/IntervalLimit.h"

namespace lorquist::BrowserIntegration
{
    IntervalLimit::IntervalLimit (double interval, Clock c)
        : intervalMs (interval),
          clock (std::move (c))
    {
    }

    bool IntervalLimit::pass()
    {
        const auto now = clock();
        if (lastPassed && now - *lastPassed < intervalMs)
            return false;

        lastPassed = now;
        return true;
    }
} // namespace lorquist::BrowserIntegration
