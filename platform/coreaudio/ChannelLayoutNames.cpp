/*
 * Turns a numeric channel label or layout tag into a short fixed name by searching one of two
 * constant tables. Both public functions hand their table to the same linear search, which
 * compares whole 32-bit values and gives null when nothing is equal. The names are string
 * literals, so a returned pointer stays valid for the whole run and is not to be freed.
 */
#include "platform/coreaudio/ChannelLayoutNames.h"

#include <cstddef>

namespace {

struct Named {
    UInt32 value;
    const char* name;
};

// Builds the same value as kwLayoutTag(): Tag(101, 2) is 101 * 65536 + 2 = 0x00650002, equal to
// kAudioChannelLayoutTag_Stereo.
constexpr UInt32 Tag(UInt32 number, UInt32 channels) { return (number << 16) | channels; }

// A tag known under two names appears once: kAudioChannelLayoutTag_MPEG_1_0 equals the Mono tag
// and so prints as "Mono". The tags 0 and 1 << 16 have no row and give null.
const Named kLayoutTags[] = {
    {Tag(100, 1), "Mono"},
    {Tag(101, 2), "Stereo"},
    {Tag(102, 2), "StereoHeadphones"},
    {Tag(103, 2), "MatrixStereo"},
    {Tag(104, 2), "MidSide"},
    {Tag(105, 2), "XY"},
    {Tag(106, 2), "Binaural"},
    {Tag(107, 4), "Ambisonic_B_Format"},
    {Tag(108, 4), "Quadraphonic"},
    {Tag(109, 5), "Pentagonal"},
    {Tag(110, 6), "Hexagonal"},
    {Tag(111, 8), "Octagonal"},
    {Tag(112, 8), "Cube"},
    {Tag(113, 3), "MPEG_3_0_A"},
    {Tag(114, 3), "MPEG_3_0_B"},
    {Tag(115, 4), "MPEG_4_0_A"},
    {Tag(116, 4), "MPEG_4_0_B"},
    {Tag(117, 5), "MPEG_5_0_A"},
    {Tag(118, 5), "MPEG_5_0_B"},
    {Tag(119, 5), "MPEG_5_0_C"},
    {Tag(120, 5), "MPEG_5_0_D"},
    {Tag(121, 6), "MPEG_5_1_A"},
    {Tag(122, 6), "MPEG_5_1_B"},
    {Tag(123, 6), "MPEG_5_1_C"},
    {Tag(124, 6), "MPEG_5_1_D"},
    {Tag(125, 7), "MPEG_6_1_A"},
    {Tag(126, 8), "MPEG_7_1_A"},
    {Tag(127, 8), "MPEG_7_1_B"},
    {Tag(128, 8), "MPEG_7_1_C"},
    {Tag(129, 8), "Emagic_Default_7_1"},
    {Tag(130, 8), "SMPTE_DTV"},
    {Tag(131, 3), "ITU_2_1"},
    {Tag(132, 4), "ITU_2_2"},
    {Tag(133, 3), "DVD_4"},
    {Tag(134, 4), "DVD_5"},
    {Tag(135, 5), "DVD_6"},
    {Tag(136, 4), "DVD_10"},
    {Tag(137, 5), "DVD_11"},
    {Tag(138, 5), "DVD_18"},
    {Tag(139, 6), "AudioUnit_6_0"},
    {Tag(140, 7), "AudioUnit_7_0"},
    {Tag(141, 6), "AAC_6_0"},
    {Tag(142, 7), "AAC_6_1"},
    {Tag(143, 7), "AAC_7_0"},
    {Tag(144, 8), "AAC_Octagonal"},
    {Tag(145, 16), "TMH_10_2_std"},
    {Tag(146, 21), "TMH_10_2_full"},
    {Tag(147, 0), "DiscreteInOrder"},
    {Tag(148, 7), "AudioUnit_7_0_Front"},
    {Tag(149, 2), "AC3_1_0_1"},
    {Tag(150, 3), "AC3_3_0"},
    {Tag(151, 4), "AC3_3_1"},
    {Tag(152, 4), "AC3_3_0_1"},
    {Tag(153, 4), "AC3_2_1_1"},
    {Tag(154, 5), "AC3_3_1_1"},
    {0xFFFF0000, "Unknown"},
};

// Discrete channels are listed one by one as 0x10000 plus the index, for 0 to 15 and 65535;
// 0x10010 (index 16) has no row and gives null. So does 100, kAudioChannelLabel_UseCoordinates.
const Named kLabels[] = {
    {0, "Unused"},
    {1, "Left"},
    {2, "Right"},
    {3, "Center"},
    {4, "LFEScreen"},
    {5, "LeftSurround"},
    {6, "RightSurround"},
    {7, "LeftCenter"},
    {8, "RightCenter"},
    {9, "CenterSurround"},
    {10, "LeftSurroundDirect"},
    {11, "RightSurroundDirect"},
    {12, "TopCenterSurround"},
    {13, "VerticalHeightLeft"},
    {14, "VerticalHeightCenter"},
    {15, "VerticalHeightRight"},
    {16, "TopBackLeft"},
    {17, "TopBackCenter"},
    {18, "TopBackRight"},
    {33, "RearSurroundLeft"},
    {34, "RearSurroundRight"},
    {35, "LeftWide"},
    {36, "RightWide"},
    {37, "LFE2"},
    {38, "LeftTotal"},
    {39, "RightTotal"},
    {40, "HearingImpaired"},
    {41, "Narration"},
    {42, "Mono"},
    {43, "DialogCentricMix"},
    {44, "CenterSurroundDirect"},
    {45, "Haptic"},
    {200, "Ambisonic_W"},
    {201, "Ambisonic_X"},
    {202, "Ambisonic_Y"},
    {203, "Ambisonic_Z"},
    {204, "MS_Mid"},
    {205, "MS_Side"},
    {206, "XY_X"},
    {207, "XY_Y"},
    {301, "HeadphonesLeft"},
    {302, "HeadphonesRight"},
    {304, "ClickTrack"},
    {305, "ForeignLanguage"},
    {400, "Discrete"},
    {0x10000, "Discrete_0"},
    {0x10001, "Discrete_1"},
    {0x10002, "Discrete_2"},
    {0x10003, "Discrete_3"},
    {0x10004, "Discrete_4"},
    {0x10005, "Discrete_5"},
    {0x10006, "Discrete_6"},
    {0x10007, "Discrete_7"},
    {0x10008, "Discrete_8"},
    {0x10009, "Discrete_9"},
    {0x1000A, "Discrete_10"},
    {0x1000B, "Discrete_11"},
    {0x1000C, "Discrete_12"},
    {0x1000D, "Discrete_13"},
    {0x1000E, "Discrete_14"},
    {0x1000F, "Discrete_15"},
    {0x1FFFF, "Discrete_65535"},
    {0xFFFFFFFF, "Unknown"},
};

// N is deduced from the array, so a row added to a table is searched without a count to keep in
// step.
template <std::size_t N>
const char* Find(const Named (&table)[N], UInt32 value) {
    // The first equal value wins, so the tables need no sorting, but a second row with the same
    // value would never be reached.
    for (const Named& entry : table)
        if (entry.value == value) return entry.name;
    return nullptr;
}

}  // namespace

const char* AudioChannelLabelName(AudioChannelLabel label) { return Find(kLabels, label); }

// The channel count is part of the match: 0x00930000 is "DiscreteInOrder", while 0x00930002, the
// same number with two channels, gives null.
const char* AudioChannelLayoutTagName(AudioChannelLayoutTag tag) { return Find(kLayoutTags, tag); }
