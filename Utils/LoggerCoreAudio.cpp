// Text of stream formats and channel layouts in log messages.

#include <iomanip>

#include "Utils/LoggerCoreAudio.h"
#include "platform/coreaudio/ChannelLayoutNames.h"

namespace {

// "kAudioChannelLayoutTag_Stereo"; an unnamed value writes nothing.
void WriteName(std::ostream& out, const char* prefix, const char* name) {
    if (name) out << prefix << name;
}

// Lower-case, zero-filled to 8 digits; the stream goes back to decimal afterwards.
void Hex(std::ostream& out, UInt32 value) {
    // setw holds for one output only, but hex and the fill character persist and must be put back.
    // 12 is written as "0000000c".
    out << std::hex << std::setw(8) << std::setfill('0') << value << std::setfill(' ') << std::dec;
}

void FourCharacters(std::ostream& out, UInt32 code) {
    // Goes from the most significant byte down and stops at the first zero byte, so a short code
    // leaves no NUL in the log.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (!c) break;
        out << c;
    }
}

}  // namespace

// Interleaved 16-bit stereo PCM reads "2 ch, 44100 Hz, 'lpcm' (0x0000000c) 16-bit little-endian
// signed integer".
std::ostream& operator<<(std::ostream& out, const AudioStreamBasicDescription& f) {
    out << f.mChannelsPerFrame << " ch, " << f.mSampleRate << " Hz, '";
    FourCharacters(out, f.mFormatID);
    out << "' (0x";
    Hex(out, f.mFormatFlags);
    out << ") ";

    if (f.mFormatID == kAudioFormatAppleLossless) {
        // For Apple Lossless the flags field is one enumerated value, not a set of bits, so it is
        // compared whole.
        switch (f.mFormatFlags) {
        case kAppleLosslessFormatFlag_16BitSourceData: out << "from 16-bit source, "; break;
        case kAppleLosslessFormatFlag_20BitSourceData: out << "from 20-bit source, "; break;
        case kAppleLosslessFormatFlag_24BitSourceData: out << "from 24-bit source, "; break;
        case kAppleLosslessFormatFlag_32BitSourceData: out << "from 32-bit source, "; break;
        default: out << "from UNKNOWN source bit depth, "; break;
        }
        out << f.mFramesPerPacket << " frames/packet";
    } else if (f.mFormatID == kAudioFormatLinearPCM) {
        const UInt32 flags = f.mFormatFlags;
        // The fraction bits mark fixed-point samples: 32 bits with a fraction of 24 are written as
        // "8.24".
        const UInt32 fraction =
            (flags & kLinearPCMFormatFlagsSampleFractionMask) >> kLinearPCMFormatFlagsSampleFractionShift;
        if (fraction)
            out << (f.mBitsPerChannel - fraction) << "." << fraction;
        else
            out << f.mBitsPerChannel;
        out << "-bit";

        const bool nonInterleaved = flags & kAudioFormatFlagIsNonInterleaved;
        // In a non-interleaved format mBytesPerFrame counts one channel's buffer, so it is not
        // divided by the channel count.
        const UInt32 k = nonInterleaved ? 1 : f.mChannelsPerFrame;
        // Bytes one sample occupies: 4 bytes per frame over 2 channels gives 2. It is 0 when the
        // format leaves either field at zero, which also avoids dividing by zero.
        const UInt32 word = f.mBytesPerFrame && k ? f.mBytesPerFrame / k : 0;
        // Byte order means nothing for a one-byte sample and is left out when the size is unknown.
        if (word > 1) out << ((flags & kAudioFormatFlagIsBigEndian) ? " big-endian" : " little-endian");

        const bool isFloat = flags & kAudioFormatFlagIsFloat;
        if (!isFloat) out << ((flags & kAudioFormatFlagIsSignedInteger) ? " signed" : " unsigned");
        out << (isFloat ? " float" : " integer");

        const char* alignment = (flags & kAudioFormatFlagIsAlignedHigh) ? " high-aligned" : " low-aligned";
        // Packing and alignment matter when the sample does not fill its word: 24 bits in 4 bytes
        // adds ", unpacked in 4 bytes low-aligned", while 24 bits in 3 adds nothing. With the word
        // size unknown, a width that is not whole bytes, such as 20, still gets its alignment.
        if (word != 0 && word * 8 != f.mBitsPerChannel)
            out << ((flags & kAudioFormatFlagIsPacked) ? ", packed in " : ", unpacked in ") << word << " bytes"
                << alignment;
        else if (word == 0 && f.mBitsPerChannel % 8 != 0)
            out << alignment;

        if (nonInterleaved) out << ", deinterleaved";
    } else {
        out << f.mBitsPerChannel << " bits/channel, " << f.mBytesPerPacket << " bytes/packet, " << f.mFramesPerPacket
            << " frames/packet, " << f.mBytesPerFrame << " bytes/frame";
    }
    return out;
}

// The tag decides which other field is read: the descriptions, the bitmap, or neither.
std::ostream& operator<<(std::ostream& out, const AudioChannelLayout* layout) {
    if (!layout) return out << "(null)";
    if (layout->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions) {
        const UInt32 count = layout->mNumberChannelDescriptions;
        out << count << " channel descriptions: " << std::endl;
        // The descriptions are a variable-length array at the end of the struct, so the caller's
        // memory must really hold count entries.
        for (UInt32 i = 0; i < count; ++i) {
            const AudioChannelDescription& d = layout->mChannelDescriptions[i];
            out << "\t" << i;
            if (d.mChannelLabel == kAudioChannelLabel_UseCoordinates) {
                out << ". Coordinates = (" << d.mCoordinates[0] << ", " << d.mCoordinates[1] << ", "
                    << d.mCoordinates[2] << "), flags = 0x";
                Hex(out, d.mChannelFlags);
            } else {
                out << ". Label = ";
                // A label without a name leaves this blank, and the hexadecimal value after it
                // still identifies it.
                WriteName(out, "kAudioChannelLabel_", AudioChannelLabelName(d.mChannelLabel));
                out << " (0x";
                Hex(out, d.mChannelLabel);
                out << ")";
            }
            // Separates entries without ending the last line.
            if (i + 1 < count) out << std::endl;
        }
    } else if (layout->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelBitmap) {
        out << "Channel bitmap: 0x";
        Hex(out, layout->mChannelBitmap);
    } else {
        WriteName(out, "kAudioChannelLayoutTag_", AudioChannelLayoutTagName(layout->mChannelLayoutTag));
        out << " (0x";
        Hex(out, layout->mChannelLayoutTag);
        out << ")";
    }
    return out;
}
