#include "HeardAudio.h"

#include "BlockPlayer.h"

#include <array>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>

namespace calbrix_test
{
    namespace wet
    {
        std::vector<float> itsInput (const std::vector<float>& input, int) { return input; }

        std::vector<float> twiceItsInput (const std::vector<float>& input, int)
        {
            return scaled (input, 2.0f);
        }

        std::vector<float> zeros (const std::vector<float>& input, int) { return std::vector<float> (input.size(), 0.0f); }

        std::vector<float> nothing (const std::vector<float>&, int) { return {}; }

        std::vector<float> itsInputButTheFifthAnswerAsZeros (const std::vector<float>& input, int blockSize)
        {
            auto out = input;
            const auto first = static_cast<size_t> (4 * blockSize);
            for (size_t i = first; i < out.size() && i < first + static_cast<size_t> (blockSize); ++i)
                out[i] = 0.0f;
            return out;
        }

        namespace
        {
            // Each answer, made from the block it was given, one after the other.
            template <typename Answer>
            std::vector<float> answers (const std::vector<float>& input, int blockSize, Answer&& answer)
            {
                std::vector<float> out;
                for (size_t start = 0; start + static_cast<size_t> (blockSize) <= input.size(); start += static_cast<size_t> (blockSize))
                    answer (out, input.begin() + static_cast<long> (start));
                return out;
            }
        } // namespace

        std::vector<float> itsInputOneSampleShortPerAnswer (const std::vector<float>& input, int blockSize)
        {
            return answers (input, blockSize, [blockSize] (auto& out, auto block) { out.insert (out.end(), block, block + blockSize - 1); });
        }

        std::vector<float> theFirstHalfOfEachBlock (const std::vector<float>& input, int blockSize)
        {
            return answers (input, blockSize, [blockSize] (auto& out, auto block) { out.insert (out.end(), block, block + blockSize / 2); });
        }

        std::vector<float> eachBlockTwice (const std::vector<float>& input, int blockSize)
        {
            return answers (input, blockSize, [blockSize] (auto& out, auto block)
            {
                out.insert (out.end(), block, block + blockSize);
                out.insert (out.end(), block, block + blockSize);
            });
        }
    } // namespace wet

    namespace
    {
        // The mix is computed as the processor computes it, its high-pass included, from the gains
        // the device recorded: a wrong path is off by 0.1 to 1, rounding by far less than this.
        constexpr float mixTolerance = 1.0e-4f;

        // A block was heard when it played the paths: in time, and not silenced before it reached
        // them. One that held the paths back too far went into neither path but still played them.
        bool heard (const PlayedBlock& block) { return ! block.late && (block.queued || ! block.silent); }

        using Filters = std::array<juce::IIRFilter, 2>;

        class Expectation
        {
        public:
            // The paths of blocks [first, last) of the take, which began on empty paths.
            Expectation (const DrivenAudioDevice& device, const Hearing& h, size_t first, size_t last)
                : take (device.take()), hearing (h), n (static_cast<size_t> (take.blockSize))
            {
                for (size_t b = first; b < last; ++b)
                {
                    const auto& block = take.blocks[b];
                    if (! block.queued)
                        continue;
                    for (int channel = 0; channel < 2; ++channel)
                    {
                        const auto* tone = device.tone (channel).data() + static_cast<size_t> (block.toneBlock) * n;
                        for (size_t i = 0; i < n; ++i)
                        {
                            modelInput[channel].push_back (tone[i] * take.inputGain[b * n + i]);
                            dryInput[channel].push_back (tone[i] * take.dryGain[b * n + i]);
                        }
                    }
                }
                for (int channel = 0; channel < 2; ++channel)
                    wetPath[channel] = hearing.wet (modelInput[channel], static_cast<int> (n));
            }

            // Why block `played` of the take is not block `stream` of the paths mixed through the
            // wet path's high-pass `filters`, if it is not. The filters run over the block.
            std::optional<std::string> mismatch (size_t played, size_t stream, Filters& filters) const
            {
                for (int channel = 0; channel < 2; ++channel)
                {
                    const auto& out = channel == 0 ? take.left : take.right;
                    if (wetPath[channel].size() < (stream + 1) * n || dryInput[channel].size() < (stream + 1) * n)
                        return "it was heard, but the model had not answered for it";

                    for (size_t i = 0; i < n; ++i)
                    {
                        const auto t = stream * n + i;
                        const auto s = played * n + i;
                        float dry = 0.0f;
                        if (t >= static_cast<size_t> (hearing.modelDelay))
                            dry = dryInput[channel][t - static_cast<size_t> (hearing.modelDelay)];
                        const float wet = wetPath[channel][t] * take.wetGain[s] * take.fade[s];
                        const float expected = (filters[static_cast<size_t> (channel)].processSingleSampleRaw (wet) + dry) * take.outputGain[s];
                        const float heardSample = out[s];
                        if (! (std::abs (heardSample - expected) <= mixTolerance))
                        {
                            std::ostringstream why;
                            why << "channel " << channel << " sample " << i << " is " << heardSample << ", expected " << expected
                                << " (wet " << wetPath[channel][t] << " x " << take.wetGain[s] << " x " << take.fade[s]
                                << ", dry " << dry << ", output gain " << take.outputGain[s] << ")";
                            return why.str();
                        }
                    }
                }
                return std::nullopt;
            }

        private:
            const Take& take;
            const Hearing& hearing;
            const size_t n;
            // What went to the model (the input times the input gain) and into the dry path (times
            // the dry level), block after block.
            std::vector<float> modelInput[2], dryInput[2], wetPath[2];
        };

        // Judges blocks [first, last) of the take, which began on empty paths; counts the silent
        // blocks handed at the worker's pace.
        ::testing::AssertionResult heardFromEmptyPaths (const DrivenAudioDevice& device, const Hearing& hearing, size_t first,
                                                        size_t last, Filters& filters, int& silentAtTheWorkersPace)
        {
            const auto& take = device.take();
            const Expectation expectation (device, hearing, first, last);
            size_t stream = 0; // the next block of the paths
            silentAtTheWorkersPace = 0;

            for (size_t played = first; played < last; ++played)
            {
                const auto& block = take.blocks[played];
                if (block.silent && ! block.byTheClock)
                    ++silentAtTheWorkersPace;

                if (block.late && ! block.silent)
                    return ::testing::AssertionFailure() << "block " << played << " was late but not silent";
                if (! heard (block))
                    continue; // a late block's paths wait in the queues for the next block

                if (const auto why = expectation.mismatch (played, stream, filters))
                    return ::testing::AssertionFailure() << "block " << played << " of " << take.blocks.size()
                                                         << " (the paths' block " << stream << " since they were empty): " << *why;
                ++stream;
            }
            return ::testing::AssertionSuccess() << stream << " blocks heard";
        }
    } // namespace

    ::testing::AssertionResult heardAsExpected (const DrivenAudioDevice& device, const Hearing& hearing)
    {
        const auto& take = device.take();
        if (take.unrecorded > 0)
            return ::testing::AssertionFailure() << take.unrecorded << " blocks were played beyond the take's room";

        // The processor's high-pass filters start the take from rest, and no queue reset touches them.
        Filters filters;
        for (auto& filter : filters)
            filter.setCoefficients (juce::IIRCoefficients::makeHighPass (device.rate(), 10.0, 10.0));

        int silentInAll = 0, handedAtTheWorkersPace = 0, starts = 0;
        for (size_t first = 0; first < take.blocks.size(); ++starts)
        {
            auto last = first;
            while (last < take.blocks.size() && take.blocks[last].queueResets == take.blocks[first].queueResets)
                ++last;

            int silent = 0;
            const auto result = heardFromEmptyPaths (device, hearing, first, last, filters, silent);
            if (! result)
                return result;
            if (hearing.silence.atMostAfterEachStart >= 0 && silent > hearing.silence.atMostAfterEachStart)
            if (hearing.silence.atMostAfterEachStart >= 0 && silent > hearing.silence.atMostAfterEachStart)
                return ::testing::AssertionFailure() << silent << " blocks from block " << first << " on were silent, at most "
                                                     << hearing.silence.atMostAfterEachStart << " may be";
            silentInAll += silent;
            first = last;
        }

        for (const auto& block : take.blocks)
            if (! block.byTheClock)
                ++handedAtTheWorkersPace;
        if (silentInAll > hearing.silence.atMostShare * handedAtTheWorkersPace)
            return ::testing::AssertionFailure() << silentInAll << " of " << handedAtTheWorkersPace << " blocks were silent, at most a share of "
                                                 << hearing.silence.atMostShare << " may be";

        return ::testing::AssertionSuccess() << silentInAll << " of " << handedAtTheWorkersPace << " blocks silent at the worker's pace, "
                                             << starts << " start(s) on empty paths";
    }
} // namespace calbrix_test
