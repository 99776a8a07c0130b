#pragma once

namespace tb {

// Sample-by-sample compressor for speech at 48 kHz: quiet voices are raised by
// 12 dB, and above a soft knee around -26 dBFS the level is compressed 3:1.
class SpeechCompressor
{
public:
    SpeechCompressor();

    // Returns the compressed sample and advances the envelope by one sample.
    // The gain follows from the envelope after this sample (no look-ahead).
    float process(float x);

    float envelope;
    float attack;
    float release;
};

} // namespace tb
