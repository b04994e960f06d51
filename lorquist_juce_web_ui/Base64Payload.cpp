/*
 * Turns base64 text into bytes, or gives nothing if the text is malformed. A table built at
 * compile time maps each input byte to its 6-bit value, to a padding marker or to an invalid
 * marker. Each group of four characters then becomes up to three bytes. Padding decides how many
 * bytes a group yields.
 */
#include "lorquist_juce_web_ui/Base64Payload.h"

#include <array>
#include <cstdint>

namespace lorquist::BrowserIntegration
{
    namespace
    {
        // The padding marker is 64, one above the largest digit (63), so it can never be taken for
        // a 6-bit value.
        constexpr std::uint8_t invalid = 0xff, padding = 64;

        constexpr std::array<std::uint8_t, 256> makeDigits()
        {
            std::array<std::uint8_t, 256> digits {};
            for (auto& d : digits)
                d = invalid;
            for (int i = 0; i < 26; ++i)
            {
                digits[static_cast<size_t> ('A' + i)] = static_cast<std::uint8_t> (i);
                digits[static_cast<size_t> ('a' + i)] = static_cast<std::uint8_t> (26 + i);
            }
            for (int i = 0; i < 10; ++i)
                digits[static_cast<size_t> ('0' + i)] = static_cast<std::uint8_t> (52 + i);
            digits['+'] = 62;
            digits['/'] = 63;
            digits['='] = padding;
            return digits;
        }

        constexpr auto digits = makeDigits();
    } // namespace

    std::optional<juce::MemoryBlock> decodeBase64 (const char* text, size_t length)
    {
        // An upper bound: four characters give at most three bytes, so a length of 8 reserves 6.
        // The size is trimmed at the end.
        juce::MemoryBlock decoded ((length + 3) / 4 * 3);
        auto* out = static_cast<std::uint8_t*> (decoded.getData());
        const auto* in = reinterpret_cast<const std::uint8_t*> (text);
        size_t written = 0;

        for (size_t at = 0; at < length; at += 4)
        {
            // A group cut short by the end of the text fails where the text ends.
            if (length - at < 4)
                return std::nullopt;

            std::uint8_t group[4];
            for (size_t i = 0; i < 4; ++i)
            {
                group[i] = digits[in[at + i]];
                // "=" may only fill the third and fourth places.
                if (group[i] == invalid || (group[i] == padding && i <= 1))
                    return std::nullopt;
            }

            // For "TWE=" the digits are 19, 22, 4 and padding. The first byte is (19<<2)|(22>>4) =
            // 77. The second is (22<<4)|(4>>2) = 353, which the cast cuts to 97.
            out[written++] = static_cast<std::uint8_t> ((group[0] << 2) | (group[1] >> 4));
            if (group[2] != padding)
            {
                out[written++] = static_cast<std::uint8_t> ((group[1] << 4) | (group[2] >> 2));
                if (group[3] != padding)
                    out[written++] = static_cast<std::uint8_t> ((group[2] << 6) | group[3]);
            }
        }

        // Drops the slots that padding left unfilled.
        decoded.setSize (written);
        return decoded;
    }
} // namespace lorquist::BrowserIntegration
