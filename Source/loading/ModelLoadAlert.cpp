/*
 * Shows the failure box through a posted callback and, off the message thread, waits a bounded
 * time for that callback to run.
 */
#include "loading/ModelLoadAlert.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    constexpr int waitForBoxMilliseconds = 2000;
}

void showModelLoadFailure (const juce::String& errorText)
{
    // Shared, so the event outlives this call if the wait times out first.
    auto shown = std::make_shared<juce::WaitableEvent>();

    const bool posted = juce::MessageManager::callAsync ([errorText, shown]
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon,
                                                "Error: Model Loading Failed",
                                                errorText,
                                                "ok",
                                                nullptr,
                                                nullptr);
        shown->signal();
    });

    // On the message thread the callback cannot run before this returns, so waiting there would
    // only stall.
    if (posted && ! juce::MessageManager::getInstance()->isThisTheMessageThread())
        shown->wait (waitForBoxMilliseconds);
}
