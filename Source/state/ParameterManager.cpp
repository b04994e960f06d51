/*
 * Builds the processor's state tree on the framework's parameter tree with no undo manager,
 * declares its eight float parameters, and keeps custom values as child trees found by scanning
 * the root's children for a matching "id" property. The lookups and writes of custom values by
 * getCustomParamValue, findCustomParamValue and setCustomParamValue hold customParamLock.
 * getCustomParamValue creates a missing entry holding an undefined value, findCustomParamValue
 * never creates one, and setCustomParamValue only changes an entry that already exists.
 */
#include "state/ParameterManager.h"
#include "state/CalbrixIdentifiers.h"

// The enum values index this array: PARAMX is 0 and PARAMP is 1.
const juce::Identifier ParameterManager::CUSTOM_PARAMETER_TYPE_ARRAY[2] = { "PARAMX", "PARAMP" };

ParameterManager::ParameterManager (juce::AudioProcessor& processorToConnectTo,
                                    const juce::Identifier& valueTreeType,
                                    ParameterLayout parameterLayout)
    : juce::AudioProcessorValueTreeState (processorToConnectTo, nullptr, valueTreeType, std::move (parameterLayout))
{
}

ParameterManager::ParameterLayout ParameterManager::createParameterLayout()
{
    using namespace calbrix_parameters;
    ParameterLayout layout;

    // Each gets ID version 1, and its display name is the same text as its ID.
    for (const auto& name : { param_name_p1, param_name_p2, param_name_p3, param_name_p4 })
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { name, 1 }, name, 0.0f, 1.0f, 0.5f));

    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { param_name_wetgain, 1 }, param_name_wetgain, 0.0f, 1.0f, 1.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { param_name_drygain, 1 }, param_name_drygain, 0.0f, 1.0f, 0.5f));

    // Values snap to steps of 0.01 across -30 to 30, and both gains default to 0, the middle of
    // the range.
    const juce::NormalisableRange<float> gainRange { -30.0f, 30.0f, 0.01f };
    // Output gain is added before input gain, so it comes first in the layout's order.
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { param_name_outputgain, 1 }, param_name_outputgain, gainRange, 0.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { param_name_inputgain, 1 }, param_name_inputgain, gainRange, 0.0f));

    return layout;
}

juce::ValueTree ParameterManager::findCustomParam (const juce::String& id) const
{
    // A copied ValueTree refers to the same shared data, so the scan sees the live children, and
    // the first child whose id matches wins.
    const juce::ValueTree tree { state };
    const juce::var wanted { id };

    for (const auto& child : tree)
        if (child.getProperty (calbrix::idProperty) == wanted)
            return child;

    // When nothing matches, the tree returned is invalid, which callers test with isValid.
    return {};
}

void ParameterManager::createAndAddCustomParam (const juce::String& id, const juce::var& value, CustomParameterTypes type)
{
    juce::ignoreUnused (type);

    // An existing id keeps its current value, so no duplicate entry is added, and nothing is added
    // to an invalid state tree.
    if (findCustomParam (id).isValid() || ! state.isValid())
        return;

    // Every custom value of the system is a "PARAMX" child, whatever type is asked for.
    juce::ValueTree child { CUSTOM_PARAMETER_TYPE_ARRAY[PARAMX] };
    child.setProperty (calbrix::idProperty, id, nullptr);
    child.setProperty (calbrix::valueProperty, value, nullptr);
    state.addChild (child, -1, nullptr);
}

juce::var ParameterManager::getCustomParamValue (const juce::String& id, CustomParameterTypes type)
{
    const juce::ScopedLock lock (customParamLock);

    auto child = findCustomParam (id);
    if (! child.isValid())
    {
        // On an invalid state tree the add does nothing, so the second lookup is invalid too and
        // an empty var is returned.
        createAndAddCustomParam (id, juce::var::undefined(), type);
        child = findCustomParam (id);
    }

    return child.getProperty (calbrix::valueProperty);
}

juce::var ParameterManager::findCustomParamValue (const juce::String& id) const
{
    const juce::ScopedLock lock (customParamLock);
    const auto child = findCustomParam (id);
    return child.isValid() ? child.getProperty (calbrix::valueProperty) : juce::var::undefined();
}

void ParameterManager::setCustomParamValue (const juce::String& id, const juce::var& value, CustomParameterTypes type)
{
    juce::ignoreUnused (type);
    const juce::ScopedLock lock (customParamLock);

    if (! state.isValid())
        return;

    auto child = findCustomParam (id);
    // A missing id is ignored here: unlike getCustomParamValue, nothing is created, so the entry
    // must exist before it can be set.
    if (child.isValid())
        child.setProperty (calbrix::valueProperty, value, nullptr);
}
