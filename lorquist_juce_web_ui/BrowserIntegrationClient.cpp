/*
 * Puts the client's name in front of each event name with "::" between, so client "Plugin"
 * registering or sending "init" uses "Plugin::init"; callbacks go straight into the router's map,
 * which friendship opens to the client.
 */
#include "lorquist_juce_web_ui/BrowserIntegrationClient.h"

namespace lorquist::BrowserIntegration
{
    BrowserIntegrationClient::BrowserIntegrationClient (juce::String name, BrowserIntegration& router)
        : clientName (std::move (name)),
          browserIntegration (router)
    {
    }

    juce::String BrowserIntegrationClient::fullEventName (const juce::String& eventName) const
    {
        return clientName + "::" + eventName;
    }

    void BrowserIntegrationClient::registerBrowserCallback (juce::String eventName, BrowserIntegration::EventCallback callback)
    {
        // The first registration of a name creates its list.
        browserIntegration.eventCallbacks[fullEventName (eventName)].push_back (std::move (callback));
    }

    void BrowserIntegrationClient::sendEventToBrowser (juce::String eventName, juce::var data)
    {
        browserIntegration.sendEventToBrowser (fullEventName (eventName), std::move (data));
    }
} // namespace lorquist::BrowserIntegration
