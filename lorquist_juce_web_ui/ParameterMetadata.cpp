/*
 * Builds an array with one record per child of the value-tree state, each holding that child's
 * "id" and, when a parameter of that id exists, fields filled in by the describe function matching
 * its class. Float and int parameters give min, max, step and default in their own units, bool
 * gives type and label only, and choice adds its choice list. A parameter of any other class, or
 * an id with no parameter, leaves a record holding only the id.
 */
#include "lorquist_juce_web_ui/ParameterMetadata.h"

namespace lorquist::BrowserIntegration
{
    namespace
    {
        // In the parameter's own units; the float and int classes keep their override private.
        float defaultOf (const juce::RangedAudioParameter& parameter)
        {
            // The stored default is normalised to 0..1 and mapped back through the range: for a
            // linear range 0 to 10, a stored 0.5 gives 5.
            return parameter.convertFrom0to1 (parameter.getDefaultValue());
        }

        void describeFloat (juce::DynamicObject& record, const juce::AudioParameterFloat& parameter)
        {
            // The single-precision range values are widened as they are: a step of 0.01f arrives
            // as 0.009999999776482582.
            const auto& range = parameter.getNormalisableRange();
            record.setProperty ("type", "float");
            record.setProperty ("label", parameter.getLabel());
            record.setProperty ("min", static_cast<double> (range.start));
            record.setProperty ("max", static_cast<double> (range.end));
            record.setProperty ("step", static_cast<double> (range.interval));
            record.setProperty ("default", static_cast<double> (defaultOf (parameter)));
        }

        void describeInt (juce::DynamicObject& record, const juce::AudioParameterInt& parameter)
        {
            const auto& range = parameter.getNormalisableRange();
            // The cast truncates toward zero, as does the one for the default below.
            const auto min = static_cast<int> (range.start);
            record.setProperty ("type", "int");
            record.setProperty ("label", parameter.getLabel());
            record.setProperty ("min", min);
            // jmax keeps max from dropping below min, so the page never gets an empty range from
            // this record.
            record.setProperty ("max", juce::jmax (min, static_cast<int> (range.end)));
            // Int parameters step by whole numbers whatever the range's interval holds.
            record.setProperty ("step", 1);
            record.setProperty ("default", static_cast<int> (defaultOf (parameter)));
        }

        void describeBool (juce::DynamicObject& record, const juce::AudioParameterBool& parameter)
        {
            record.setProperty ("type", "bool");
            record.setProperty ("label", parameter.getLabel());
        }

        void describeChoice (juce::DynamicObject& record, const juce::AudioParameterChoice& parameter)
        {
            record.setProperty ("type", "choice");
            record.setProperty ("choices", parameter.choices);
            record.setProperty ("label", parameter.getLabel());
        }

        void describe (juce::DynamicObject& record, const juce::RangedAudioParameter& parameter)
        {
            // Tried in this order; a class matching none of the four leaves the record with its id
            // alone.
            if (auto* asFloat = dynamic_cast<const juce::AudioParameterFloat*> (&parameter))
                describeFloat (record, *asFloat);
            else if (auto* asInt = dynamic_cast<const juce::AudioParameterInt*> (&parameter))
                describeInt (record, *asInt);
            else if (auto* asBool = dynamic_cast<const juce::AudioParameterBool*> (&parameter))
                describeBool (record, *asBool);
            else if (auto* asChoice = dynamic_cast<const juce::AudioParameterChoice*> (&parameter))
                describeChoice (record, *asChoice);
        }
    } // namespace

    juce::var makeParameterMetadata (const juce::AudioProcessorValueTreeState& valueTreeState)
    {
        juce::Array<juce::var> records;

        // Each child gives exactly one record, in child order, whether or not a parameter carries
        // its id.
        for (const auto& child : valueTreeState.state)
        {
            const auto id = child.getProperty ("id").toString();
            juce::DynamicObject::Ptr record (new juce::DynamicObject());
            record->setProperty ("id", id);

            if (auto* parameter = valueTreeState.getParameter (id))
                describe (*record, *parameter);

            // The var takes its own reference to the object, so the record outlives the local Ptr.
            records.add (juce::var (record.get()));
        }

        // The Array of vars becomes an array var, the form the page receives.
        return records;
    }
} // namespace lorquist::BrowserIntegration
