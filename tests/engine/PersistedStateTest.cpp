// Saving and restoring the processor's state: the exact blob, what a restore accepts and refuses,
// and what an accepted restore leaves behind.
#include "FrameworkAssertions.h"
#include "LoadTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using namespace calbrix_test;

namespace
{
    // Magic number written first in every blob that blobOfBytes builds; callers pass a different
    // value to get a blob whose header does not match.
    constexpr juce::uint32 stateMagic = 0x21324356;
    const juce::String xmlDeclaration { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" };

    // Lays out a blob as the tests read it back: the 4-byte magic, a 4-byte length, the text bytes
    // exactly as given (so invalid UTF-8 can be planted), then one zero byte. A 5-byte text
    // therefore gives a 14-byte blob whose length field reads 5.
    juce::MemoryBlock blobOfBytes (const std::string& textBytes, juce::uint32 magic = stateMagic)
    {
        juce::MemoryBlock blob;
        {
            // The inner scope destroys the stream before the block is returned, so the block holds
            // exactly the bytes written and nothing more.
            juce::MemoryOutputStream out (blob, false);
            out.writeInt (static_cast<int> (magic));
            out.writeInt (static_cast<int> (textBytes.size()));
            out.write (textBytes.data(), textBytes.size());
            out.writeByte (0);
        }
        return blob;
    }

    juce::MemoryBlock blobOf (const juce::String& xmlText, juce::uint32 magic = stateMagic)
    {
        return blobOfBytes (xmlText.toStdString(), magic);
    }

    // Overwrites bytes 4 to 7 in little-endian order on any host and leaves the text alone, so the
    // field can claim a size the text does not have; -1 is stored as the bit pattern 0xFFFFFFFF.
    void setLengthField (juce::MemoryBlock& blob, juce::int32 length)
    {
        const auto littleEndian = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (length));
        blob.copyFrom (&littleEndian, 4, 4);
    }

    juce::uint32 lengthField (const juce::MemoryBlock& blob)
    {
        // Read back unsigned, so it can be compared directly with the blob size minus the 9 bytes
        // of header and trailer.
        return juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (blob.getData(), 4));
    }

    juce::String textOf (const juce::MemoryBlock& blob)
    {
        // Skips the 8-byte header and drops the trailing zero byte. A 100-byte blob yields the 91
        // bytes starting at offset 8, so the blob must hold at least 9 bytes.
        return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, static_cast<int> (blob.getSize()) - 9);
    }

    // The saved state of a fresh processor, as an element a test may change.
    std::unique_ptr<juce::XmlElement> freshStateXml()
    {
        // Each call builds its own processor, so every returned element is independent and a test
        // can change it freely.
        CalbrixAudioProcessor processor;
        return juce::parseXML (textOf (saveState (processor)));
    }

    juce::String oneLine (const juce::XmlElement& xml)
    {
        // Single-line output keeps a changed element in the same shape as the text of a saved
        // blob, with no line breaks or indentation added.
        return xml.toString (juce::XmlElement::TextFormat().singleLine());
    }

    // Everything a refused restore must leave as it was.
    struct Snapshot
    {
        // Copying the ValueTree shares the processor's tree object. Comparing it later shows
        // whether a restore swapped in a new tree, while the XML string records its content and
        // the vector records the parameter values in getParameters order.
        explicit Snapshot (CalbrixAudioProcessor& processor)
            : tree (processor.parameters.state), xml (tree.toXmlString())
        {
            for (auto* parameter : processor.getParameters())
                parameters.push_back (parameter->getValue());
        }

        bool operator== (const Snapshot& other) const
        {
            // All three parts must agree: the same tree object, the same serialised content, and
            // the same parameter values in the same order.
            return tree == other.tree && xml == other.xml && parameters == other.parameters;
        }

        juce::ValueTree tree;   // the same object, not only the same content
        juce::String xml;
        std::vector<float> parameters;
    };

    // Counts everything the state tree tells its listeners.
    struct TreeEvents : juce::ValueTree::Listener
    {
        int count = 0;
        // Any kind of notification adds to the one counter, because a refused restore must cause
        // none at all.
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { ++count; }
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override { ++count; }
        void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override { ++count; }
        void valueTreeRedirected (juce::ValueTree&) override { ++count; }
    };

    class PersistedState : public ::testing::Test
    {
    protected:
        // Deletes the data directory so files installed by one test, such as model fixtures, never
        // reach the next.
        void SetUp() override { dataDirectory().deleteRecursively(); }

        // "accepted" when the blob replaced the processor's tree, "refused" when it left no trace.
        static juce::String restore (CalbrixAudioProcessor& processor, const void* data, int size)
        {
            // The snapshot is taken first, and the listener is attached only for the
            // setStateInformation call, so only changes caused by the restore are counted.
            const Snapshot before (processor);
            TreeEvents events;
            processor.parameters.state.addListener (&events);
            processor.setStateInformation (data, size);
            processor.parameters.state.removeListener (&events);
            // Checked before waiting, because waitForLoadingIdle drains the pool and a queued job
            // would leave no sign afterwards.
            const bool queuedALoad = processor.loadingPool->getNumJobs() > 0;
            EXPECT_TRUE (waitForLoadingIdle (processor));

            // "refused" needs all three: nothing in the snapshot changed, no tree event fired, and
            // no load was queued.
            if (Snapshot (processor) == before && events.count == 0 && ! queuedALoad)
                return "refused";
            // Any other change made to the same tree object yields a string that no test expects,
            // so such a restore fails the test.
            if (before.tree == processor.parameters.state)
                return "changed the state without replacing its tree";
            return "accepted";
        }

        static juce::String restore (CalbrixAudioProcessor& processor, const juce::MemoryBlock& blob)
        {
            return restore (processor, blob.getData(), static_cast<int> (blob.getSize()));
        }
    };
} // namespace

TEST_F (PersistedState, SavedBlobIsTheTreeOnOneLineInsideTheFrameworksWrapper)
{
    CalbrixAudioProcessor processor;
    const auto blob = saveState (processor);
    const auto* bytes = static_cast<const char*> (blob.getData());

    // Needs at least one text byte between the 8-byte header and the trailing zero.
    ASSERT_GT (blob.getSize(), 9u);
    EXPECT_EQ (std::string (bytes, 4), "VC2!");
    // The length covers the text only: the blob size minus 8 header bytes and 1 trailing zero
    // byte.
    EXPECT_EQ (lengthField (blob), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    // Eight PARAM children come first, then seven PARAMX children, fifteen in all. The instance id
    // differs for each processor, so it is spliced in from the processor itself.
    const juce::String expected = xmlDeclaration + " <CalbrixValueTree>"
        "<PARAM id=\"dry_gain\" value=\"0.5\"/><PARAM id=\"input_gain\" value=\"0.0\"/>"
        "<PARAM id=\"output_gain\" value=\"0.0\"/><PARAM id=\"p1\" value=\"0.5\"/><PARAM id=\"p2\" value=\"0.5\"/>"
        "<PARAM id=\"p3\" value=\"0.5\"/><PARAM id=\"p4\" value=\"0.5\"/><PARAM id=\"wet_gain\" value=\"1.0\"/>"
        "<PARAMX id=\"plugin_version\" value=\"1.5.0\"/><PARAMX id=\"sdk_version\" value=\"0.2.3\"/>"
        "<PARAMX id=\"instance_id\" value=\"" + processor.instanceIdText + "\"/>"
        "<PARAMX id=\"model_id\" value=\"0\"/><PARAMX id=\"preset_id\" value=\"0\"/>"
        "<PARAMX id=\"model_path\" value=\"\"/><PARAMX id=\"is_model_loading\" value=\"0\"/>"
        "</CalbrixValueTree>";
    EXPECT_EQ (textOf (blob), expected);
}

TEST_F (PersistedState, SavingReplacesWhatTheBlockHeld)
{
    CalbrixAudioProcessor processor;
    // A 3000-byte block of 0xab bytes. Equality with a fresh save afterwards shows the old
    // contents are replaced and the block is resized, not appended to.
    juce::MemoryBlock block (3000);
    block.fillWith (0xab);

    processor.getStateInformation (block);

    EXPECT_EQ (block, saveState (processor));
}

TEST_F (PersistedState, RestoreInAnotherProcessorCarriesEveryValueAsText)
{
    // Holds characters that XML must escape, plus one non-ASCII character, to test escaping and
    // UTF-8 on the round trip.
    const juce::String modelPath = juce::String::fromUTF8 ("folder/a<b & \"c\" 'd' ü.pt");
    CalbrixAudioProcessor original;
    const float normalised[] = { 0.11f, 0.22f, 0.33f, 0.44f, 0.55f, 0.66f, 0.77f, 0.88f };
    // The first eight parameters each get a distinct value, so a value restored into the wrong
    // parameter would show.
    for (int i = 0; i < 8; ++i)
        original.getParameters()[i]->setValueNotifyingHost (normalised[i]);
    setModelPath (original, modelPath);
    // model_id is set as a number and is_model_loading as a bool, yet after the restore both come
    // back as text ("42" and "1").
    original.parameters.setCustomParamValue ("model_id", 42, ParameterManager::PARAMX);
    original.parameters.setCustomParamValue ("is_model_loading", true, ParameterManager::PARAMX);
    // Lets the loading pool finish any work before the state is saved.
    ASSERT_TRUE (waitForLoadingIdle (original));
    const auto saved = saveState (original);

    CalbrixAudioProcessor restored;
    ASSERT_EQ (restore (restored, saved), "accepted");

    const auto& tree = restored.parameters.state;
    // Fifteen children, as in the saved layout: eight parameters, then seven PARAMX entries.
    ASSERT_EQ (tree.getNumChildren(), 15);
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ (restored.getParameters()[i]->getValue(), original.getParameters()[i]->getValue()) << i;

    const std::pair<const char*, juce::String> texts[] = {
        { "plugin_version", "1.5.0" }, { "sdk_version", "0.2.3" }, { "instance_id", original.instanceIdText },
        { "model_id", "42" }, { "preset_id", "0" }, { "model_path", modelPath }, { "is_model_loading", "1" },
    };
    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE (texts[i].first);
        // The PARAMX entries sit at indices 8 to 14, in the order listed in texts.
        const auto child = tree.getChild (8 + i);
        EXPECT_EQ (child.getType().toString(), "PARAMX");
        EXPECT_EQ (child.getProperty ("id").toString(), texts[i].first);
        const auto value = restored.parameters.getCustomParamValue (texts[i].first, ParameterManager::PARAMX);
        EXPECT_TRUE (value.isString());
        EXPECT_EQ (value.toString(), texts[i].second);
    }

    // Saving the restored state gives the same blob again.
    EXPECT_EQ (saveState (restored), saved);
}

TEST_F (PersistedState, RootNameMatchesWithoutRegardToCase)
{
    struct Case { const char* rootName; bool accepted; };
    const Case cases[] = {
        { "CalbrixValueTree", true }, { "calbrixvaluetree", true }, { "CALBRIXVALUETREE", true },
        { "CalbrixValueTre", false }, { "CalbrixValueTrees", false }, { "OtherTree", false },
    };

    // One element is reused for every case; setTagName replaces the root name each time.
    const auto xml = freshStateXml();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rootName);
        CalbrixAudioProcessor processor;
        xml->setTagName (c.rootName);
        // Case alone may differ. A name one letter short or one letter long is refused, as is an
        // unrelated name.
        EXPECT_EQ (restore (processor, blobOf (oneLine (*xml))), c.accepted ? "accepted" : "refused");
    }
}

TEST_F (PersistedState, OnlyTheNumberOfChildElementsMustMatch)
{
    // Replaces all children with fifteen elements of an unknown type, keeping only the count
    // right.
    const auto fifteenForeign = [] (juce::XmlElement& root)
    {
        root.deleteAllChildElements();
        for (int i = 0; i < 15; ++i)
            root.createNewChildElement ("Foreign")->setAttribute ("n", i);
    };

    struct Case { const char* what; std::function<void (juce::XmlElement&)> change; bool accepted; };
    const Case cases[] = {
        { "14 children", [] (juce::XmlElement& root) { root.removeChildElement (root.getChildElement (14), true); }, false },
        { "16 children", [] (juce::XmlElement& root) { root.createNewChildElement ("PARAMX")->setAttribute ("id", "extra"); }, false },
        { "15 foreign children", fifteenForeign, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CalbrixAudioProcessor processor;
        auto xml = freshStateXml();
        c.change (*xml);
        EXPECT_EQ (restore (processor, blobOf (oneLine (*xml))), c.accepted ? "accepted" : "refused");
    }

    // Accepted as it stands: the framework then adds a child for each parameter that has none.
    CalbrixAudioProcessor processor;
    auto xml = freshStateXml();
    fifteenForeign (*xml);
    ASSERT_EQ (restore (processor, blobOf (oneLine (*xml))), "accepted");
    // The foreign child keeps its place at index 0, so the framework adds the missing parameter
    // children after the restored ones.
    EXPECT_EQ (processor.parameters.state.getChild (0).getType().toString(), "Foreign");
    EXPECT_TRUE (processor.parameters.state.getChildWithProperty ("id", "p1").isValid());
}

TEST_F (PersistedState, MalformedBlobsAreRefusedWithoutATrace)
{
    const auto fresh = [] { CalbrixAudioProcessor processor; return saveState (processor); }();
    // Copies the fresh blob and changes only its length field, so the text stays valid while the
    // header lies about it.
    const auto withLength = [&] (juce::int32 length) { auto blob = fresh; setLengthField (blob, length); return blob; };
    // One child gets 100000 nested opening tags that are never closed, while the root still has
    // its fifteen children.
    const auto deepXml = []
    {
        // A root with its 15 children, one of them nesting elements far deeper than any saved state.
        auto xml = freshStateXml();
        juce::String text = oneLine (*xml);
        juce::String deep;
        for (int i = 0; i < 100000; ++i)
            deep << "<a>";
        return text.replace ("<PARAMX id=\"model_id\" value=\"0\"/>", "<PARAMX id=\"model_id\" value=\"0\">" + deep + "</PARAMX>");
    };

    // Sets the first text byte to zero and leaves the length field as it was.
    const auto zeroFirst = [&] { auto blob = fresh; static_cast<char*> (blob.getData())[8] = 0; return blob; };
    const auto freshText = textOf (fresh);
    // Swaps the first occurrence of original in the fresh text for raw bytes, letting the UTF-8
    // cases place bytes that a juce::String would not hold.
    const auto withBytesFor = [&] (const std::string& original, const std::string& bytes)
    {
        auto text = freshText.toStdString();
        return text.replace (text.find (original), original.size(), bytes);
    };
    // The last child element on its own, for example `<PARAMX id="is_model_loading" value="0"/>`.
    // The cases below cut the text or insert bytes just before it.
    const auto lastChild = freshText.fromLastOccurrenceOf ("<PARAMX", true, false).upToFirstOccurrenceOf ("</", false, false);

    // When size is set it replaces the blob's real size in the restore call, so a valid blob can
    // be passed as empty, negative or header-only.
    struct Case { const char* what; juce::MemoryBlock blob; std::optional<int> size; };
    const Case cases[] = {
        { "no bytes", fresh, 0 },
        { "a negative size", fresh, -1 },
        { "eight bytes: the magic number and the length", fresh, 8 },
        { "another magic number", blobOf (textOf (fresh), 0x21324357), {} },
        { "a length of 0", withLength (0), {} },
        { "a negative length", withLength (-1), {} },
        { "the most negative length", withLength (std::numeric_limits<juce::int32>::min()), {} },
        { "text that is not XML", blobOf ("not xml at all"), {} },
        { "text that begins with a zero byte", zeroFirst(), {} },
        { "an XML declaration alone", blobOf (xmlDeclaration), {} },
        { "elements nested 100000 deep", blobOf (deepXml()), {} },
        // The framework's strings and parser would run past the end of the text, overflow a copy
        // of it, or loop for ever.
        { "a character in more bytes than it needs", blobOfBytes (withBytesFor ("1.5.0", "\xe0\x8d\x8d")), {} },
        { "a slash in two bytes", blobOfBytes (withBytesFor ("1.5.0", "1\xc0\xaf" "5")), {} },
        { "a character past U+10FFFF", blobOfBytes (withBytesFor ("1.5.0", "\xf4\x90\x80\x80")), {} },
        { "a surrogate", blobOfBytes (withBytesFor ("1.5.0", "\xed\xa0\x80")), {} },
        { "a multi-byte character cut short", blobOfBytes (freshText.upToLastOccurrenceOf (lastChild, false, false).toStdString()
                                                           + "<!--\xf0-->" + lastChild.toStdString() + "</CalbrixValueTree>"), {} },
        { "a character reference cut short by the end of the text", blobOf (freshText.upToLastOccurrenceOf (lastChild, false, false) + "&#x4"), {} },
        { "an ampersand that starts no reference", blobOf (freshText.replace ("1.5.0", "1&5")), {} },
        { "a processing instruction before text in an element", blobOf (freshText.replace (lastChild, "<?pi?>text" + lastChild)), {} },
    };

    // One processor serves every case. Since each must be refused, it still holds its fresh state
    // when the next case starts.
    CalbrixAudioProcessor processor;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (restore (processor, c.blob.getData(), c.size.value_or (static_cast<int> (c.blob.getSize()))), "refused");
    }
    // A null pointer with a nonzero size must be refused as well.
    EXPECT_EQ (restore (processor, nullptr, static_cast<int> (fresh.getSize())), "refused");
}

TEST_F (PersistedState, LengthBeyondTheDataParsesWhatIsPresentAndNothingMore)
{
    const auto fresh = [] { CalbrixAudioProcessor processor; return saveState (processor); }();
    // Without its zero byte, ending in the first byte of a 4-byte character.
    auto cut = fresh;
    // Drops the trailing zero byte and puts a lone lead byte of a 4-byte sequence in its place, so
    // the text ends inside a character with no terminator after it.
    cut.setSize (cut.getSize() - 1);
    cut.append ("\xf0", 1);

    // Each blob ends right where unreadable memory begins: a read past its last byte would crash.
    const auto pageSize = static_cast<size_t> (sysconf (_SC_PAGESIZE));
    // Whole pages covering the blob, plus two more. With 4096-byte pages and a 700-byte blob that
    // is 2 pages, 8192 bytes, of which only the last page is made unreadable.
    const auto span = (fresh.getSize() / pageSize + 2) * pageSize;
    auto* memory = static_cast<char*> (mmap (nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (memory, MAP_FAILED);
    ASSERT_EQ (mprotect (memory + span - pageSize, pageSize, PROT_NONE), 0);

    struct Case { const char* what; const juce::MemoryBlock& blob; juce::int64 extra; const char* outcome; };
    const Case cases[] = {
        { "one byte more", fresh, 1, "accepted" },
        { "a kilobyte more", fresh, 1024, "accepted" },
        { "the largest length", fresh, std::numeric_limits<juce::int32>::max() - static_cast<juce::int64> (fresh.getSize() - 9), "accepted" },
        // Not UTF-8: refused, after looking at the blob's own bytes only.
        { "a cut character, the largest length", cut, std::numeric_limits<juce::int32>::max() - static_cast<juce::int64> (cut.getSize() - 9), "refused" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Places the blob so that its last byte is the one just before the protected page.
        auto* data = memory + span - pageSize - c.blob.getSize();
        std::memcpy (data, c.blob.getData(), c.blob.getSize());
        // The length field claims the real text length plus extra. In the "largest length" cases,
        // extra is chosen so the field reads exactly the int32 maximum.
        const auto length = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (static_cast<juce::int64> (c.blob.getSize() - 9) + c.extra));
        std::memcpy (data + 4, &length, 4);

        CalbrixAudioProcessor processor;
        // The real blob size is passed, so only the length field reaches beyond the data.
        EXPECT_EQ (restore (processor, data, static_cast<int> (c.blob.getSize())), c.outcome);
    }
    munmap (memory, span);
}

TEST_F (PersistedState, SavedValuesThatAreNotNumbersGiveTheParametersTheirDefaults)
{
    // The framework asserts that a value it turns into a parameter's lies in the parameter's
    // range, which a saved "nan" does not; the processor then gives the parameter its default.
    const calbrix_test::ToleratedFrameworkAssertions notANumber { "juce_NormalisableRange.h:253" };

    // Both "nan" and "-nan" are tried, while p2 gets an ordinary in-range value that must come
    // through unchanged.
    auto xml = freshStateXml();
    xml->getChildByAttribute ("id", "p1")->setAttribute ("value", "nan");
    xml->getChildByAttribute ("id", "wet_gain")->setAttribute ("value", "-nan");
    xml->getChildByAttribute ("id", "p2")->setAttribute ("value", "0.25");

    CalbrixAudioProcessor processor;
    ASSERT_EQ (restore (processor, blobOf (oneLine (*xml))), "accepted");

    // 0.5 and 1.0 are the values p1 and wet_gain have in a fresh processor's saved state.
    EXPECT_FLOAT_EQ (parameterValue (processor, "p1"), 0.5f);
    EXPECT_FLOAT_EQ (parameterValue (processor, "wet_gain"), 1.0f);
    EXPECT_FLOAT_EQ (parameterValue (processor, "p2"), 0.25f);
    // No parameter may keep a NaN, including those not named above.
    for (auto* parameter : processor.getParameters())
        EXPECT_TRUE (std::isfinite (parameter->getValue()));
}

TEST_F (PersistedState, RestoredModelPathIsLoaded)
{
    // Only identity.pt is installed, so "missing.pt" names a file that does not exist.
    installFixture ("identity.pt");
    struct Case { const char* modelPath; bool loads; };
    // Only a path to an existing file starts a load; an empty path and a missing file start none.
    const Case cases[] = { { "identity.pt", true }, { "", false }, { "missing.pt", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.modelPath);
        auto xml = freshStateXml();
        xml->getChildByAttribute ("id", "model_path")->setAttribute ("value", c.modelPath);

        CalbrixAudioProcessor processor;
        LoadingFlagRecorder flag (processor);
        ASSERT_EQ (restore (processor, blobOf (oneLine (*xml))), "accepted");
        EXPECT_EQ (flag.loadsStarted(), c.loads ? 1 : 0);
        // The model's loaded flag must agree with whether a load was started.
        EXPECT_EQ (processor.model->loaded.load(), c.loads);
    }
}

TEST_F (PersistedState, StateWithoutAModelPathLeavesLaterRestoresWorking)
{
    // Fifteen children, none of them "model_path": reading the path for the load must not add one.
    auto xml = freshStateXml();
    // Renaming the id keeps fifteen children, so the count check still accepts the state.
    xml->getChildByAttribute ("id", "model_path")->setAttribute ("id", "spare");

    CalbrixAudioProcessor processor;
    ASSERT_EQ (restore (processor, blobOf (oneLine (*xml))), "accepted");
    // Still fifteen children, so the restore added no model_path entry.
    EXPECT_EQ (processor.parameters.state.getNumChildren(), 15);

    // The states it writes itself, and those of any other processor, are still taken.
    EXPECT_EQ (restore (processor, saveState (processor)), "accepted");
    CalbrixAudioProcessor other;
    EXPECT_EQ (restore (processor, saveState (other)), "accepted");
}
