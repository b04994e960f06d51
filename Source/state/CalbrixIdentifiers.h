#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

// Names shared by every part of the plug-in: one object each for the whole program, made during
// static initialisation, so the data directory is fixed when the program starts.

namespace calbrix_parameters
{
    inline const juce::String param_name_p1 { "p1" };
    inline const juce::String param_name_p2 { "p2" };
    inline const juce::String param_name_p3 { "p3" };
    inline const juce::String param_name_p4 { "p4" };
    inline const juce::String param_name_wetgain { "wet_gain" };
    inline const juce::String param_name_drygain { "dry_gain" };
    inline const juce::String param_name_inputgain { "input_gain" };
    inline const juce::String param_name_outputgain { "output_gain" };
    inline const juce::String param_name_modelpath { "model_path" };
    inline const juce::String param_name_instanceid { "instance_id" };
    inline const juce::String param_name_pluginversion { "plugin_version" };
    inline const juce::String param_name_sdkversion { "sdk_version" };
    inline const juce::String param_name_modelid { "model_id" };
    inline const juce::String param_name_presetid { "preset_id" };
    inline const juce::String param_name_is_model_loading { "is_model_loading" };
} // namespace calbrix_parameters

// Announced on the state tree to ask the processor to (re)load the model named by "model_path".
inline const juce::Identifier ID_SETSTATE_REQUEST { "HOST_SETSTATE_REQUEST" };

// Where models, presets and the log file live.
inline const juce::File calbrix_applicationdata_directory {
    juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getFullPathName()
        + "/Application Support/Ardel/Calbrix"
};

namespace calbrix
{
    inline const juce::String pluginVersionText { "1.5.0" };
    inline const juce::String sdkVersionText { "0.2.3" };
    inline const juce::String stateTreeType { "CalbrixValueTree" };

    // The properties of a custom value's child in the state tree (see ParameterManager).
    inline const juce::Identifier idProperty { "id" };
    inline const juce::Identifier valueProperty { "value" };
} // namespace calbrix
