/*
 * Helpers that drive a CalbrixAudioProcessor in tests the way a host would. They find fixture
 * models under a directory named by the environment, copy them into the data directory and load
 * them through updateEngine. They then run the real JUCE message loop until background work
 * (loading jobs, state-tree writes, a requested queue reset) is finished. Model calls made here
 * take the model's call lock. CapturedStandardError points std::cerr at a mutex-guarded string
 * buffer for as long as the object lives.
 */
#include "TestSupport.h"

#include "state/StateTreeWriter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>

namespace calbrix_test
{
    namespace
    {
        juce::File modelsRoot()
        {
            // The null check keeps an unset CALBRIX_MODELS_DIR from reaching the juce::String
            // constructor as a null pointer.
            const char* dir = std::getenv ("CALBRIX_MODELS_DIR");
            return juce::File (juce::String (dir != nullptr ? dir : ""));
        }
    } // namespace

    juce::File fixtureModel (const juce::String& name) { return modelsRoot().getChildFile ("fixtures").getChildFile (name); }
    juce::File exampleModel (const juce::String& name) { return modelsRoot().getChildFile ("examples").getChildFile (name); }

    juce::File dataDirectory() { return calbrix_applicationdata_directory; }

    juce::String installFixture (const juce::String& name)
    {
        // The copy goes into "models" under the data directory, and the bare name is returned, so
        // loadFixture can turn it back into a path with modelFileFor.
        const auto target = dataDirectory().getChildFile ("models").getChildFile (name);
        target.getParentDirectory().createDirectory();
        fixtureModel (name).copyFileTo (target);
        return name;
    }

    bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        // The condition is checked before each 2 ms slice of dispatching. With timeoutMs 30000,
        // pumping stops once more than 30000 ms have passed.
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return condition();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        }
        return true;
    }

    void pumpMessagesFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    void prepare (CalbrixAudioProcessor& processor, double sampleRate, int blockSize)
    {
        // The rate and block size are set before prepareToPlay, in the order a host uses.
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);
        // The host goes on after a bounded wait; a test goes on once the preparation has ended.
        // (A preparation whose model call stays is waited for by the test itself.)
        if (! processor.isPreparing())
            return;
        constexpr int preparationEndsMs = 60000; // ~50 ms idle
        pumpMessagesUntil ([&] { return ! processor.isPreparing(); }, preparationEndsMs);
    }

    bool waitForLoadingIdle (CalbrixAudioProcessor& processor, int timeoutMs)
    {
        // The load's writes of the state tree reach it on the message thread, after the job.
        return pumpMessagesUntil ([&] { return processor.loadingPool->getNumJobs() == 0 && ! processor.treeWriter->hasPendingWrites(); },
                                  timeoutMs);
    }

    bool loadFixture (CalbrixAudioProcessor& processor, const juce::String& name, bool applyDefaults)
    {
        installFixture (name);
        // The result only says whether loading went idle within the bound, not whether the model
        // loaded.
        processor.updateEngine (CalbrixAudioProcessor::modelFileFor (name).getFullPathName().toStdString(), applyDefaults);
        return waitForLoadingIdle (processor);
    }

    void settle (CalbrixAudioProcessor& processor, int blockSize, int blocks)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int i = 0; i < blocks; ++i)
        {
            // processBlock works in place on the buffer, so it is cleared before each block to
            // keep the input silent.
            buffer.clear();
            processor.processBlock (buffer, midi);
        }
    }

    bool waitForQueueReset (CalbrixAudioProcessor& processor, int timeoutMs)
    {
        return pumpMessagesUntil ([&] { return ! processor.resetRequested.load(); }, timeoutMs);
    }

    bool resetQueuesAndWait (CalbrixAudioProcessor& processor, int timeoutMs)
    {
        // The worker clears this flag once it has reset the queues, and waitForQueueReset waits
        // for exactly that.
        processor.resetRequested = true;
        return waitForQueueReset (processor, timeoutMs);
    }

    void setParameter (CalbrixAudioProcessor& processor, const juce::String& id, float plainValue)
    {
        auto* parameter = processor.parameters.getParameter (id);
        // The id must name an existing parameter. convertTo0to1 maps the plain value into the
        // parameter's normalised range before it is set and reported.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    }

    void setModelAttribute (CalbrixAudioProcessor& processor, const std::string& name, const c10::IValue& value)
    {
        const std::lock_guard<Calbrix::CallLock> lock (processor.model->callLock());
        processor.model->module.setattr (name, value);
    }

    int64_t callModelInt (CalbrixAudioProcessor& processor, const std::string& method)
    {
        const std::lock_guard<Calbrix::CallLock> lock (processor.model->callLock());
        // The call runs without autograd tracking. The method takes no arguments and must return
        // an integer.
        c10::InferenceMode guard;
        return processor.model->module.get_method (method) (std::vector<c10::IValue> {}).toInt();
    }

    // buffer is declared before previous, so it already exists when cerr is pointed at it. The
    // destructor restores the old buffer before buffer is destroyed.
    CapturedStandardError::CapturedStandardError() : previous (std::cerr.rdbuf (&buffer)) {}

    CapturedStandardError::~CapturedStandardError() { std::cerr.rdbuf (previous); }

    std::string CapturedStandardError::text()
    {
        // The copy is taken under the same lock as the writes, so no half-written call shows up in
        // it.
        const std::lock_guard<std::recursive_mutex> hold (buffer.lock);
        return buffer.str();
    }

    int CapturedStandardError::count (const std::string& line)
    {
        const auto all = text();
        int found = 0;
        // The search resumes after the end of each match, so matches never overlap. For example,
        // "aa" counts once in "aaa".
        for (auto at = all.find (line); at != std::string::npos; at = all.find (line, at + line.size()))
            ++found;
        return found;
    }

    int CapturedStandardError::LockedBuffer::sync()
    {
        // All three ways a stream write reaches the buffer take the lock, so writes from different
        // threads never interleave within one call.
        const std::lock_guard<std::recursive_mutex> hold (lock);
        return std::stringbuf::sync();
    }

    std::streamsize CapturedStandardError::LockedBuffer::xsputn (const char* s, std::streamsize n)
    {
        const std::lock_guard<std::recursive_mutex> hold (lock);
        return std::stringbuf::xsputn (s, n);
    }

    CapturedStandardError::LockedBuffer::int_type CapturedStandardError::LockedBuffer::overflow (int_type c)
    {
        const std::lock_guard<std::recursive_mutex> hold (lock);
        return std::stringbuf::overflow (c);
    }

    juce::String readLogFile()
    {
        return dataDirectory().getChildFile ("calbrix.log").loadFileAsString();
    }

    juce::StringArray dismissAlertWindows()
    {
        juce::StringArray messages;
        auto& desktop = juce::Desktop::getInstance();
        for (int i = desktop.getNumComponents(); --i >= 0;)
        {
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
            {
                // Each window's text is collected before it is closed.
                messages.add (alert->getDescription()); // "<title>. <message>"
                alert->exitModalState (0);
            }
        }
        // A short pump lets the message thread act on the closed windows before the texts are
        // returned.
        pumpMessagesFor (20);
        return messages;
    }

    float parameterValue (CalbrixAudioProcessor& processor, const juce::String& id)
    {
        // The id must exist. The value read is the plain one, not the normalised one.
        return processor.parameters.getRawParameterValue (id)->load();
    }
} // namespace calbrix_test
