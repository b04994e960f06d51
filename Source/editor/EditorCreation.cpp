// The processor's editor is made here, beside the editor, so that the processor's own folder never
// includes the layer above it (the editor and the bridge it carries).
#include "editor/PluginEditor.h"

#include "processor/PluginProcessor.h"

juce::AudioProcessorEditor* CalbrixAudioProcessor::createEditor()
{
    return new CalbrixAudioProcessorEditor (*this, parameters);
}
