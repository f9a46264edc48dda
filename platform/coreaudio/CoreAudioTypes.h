// The data types, property selectors, scopes, transport types, channel labels and layout
// tags of the audio object model. Values are the model's own four-character codes, so that
// code written against the model's documentation reads the same here.
#pragma once

#include <cstddef>
#include <cstdint>

using UInt32 = uint32_t;
using SInt32 = int32_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using OSStatus = int32_t;
using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioChannelLabel = UInt32;
using AudioChannelLayoutTag = UInt32;
using AudioChannelBitmap = UInt32;
using AudioChannelFlags = UInt32;

// 'abcd' as the model writes it: the first character in the most significant byte.
constexpr UInt32 kwFourCC(const char (&code)[5]) {
    // Each character goes through uint8_t first, so that one above 0x7F is not sign-extended over
    // its neighbours where char is signed. "lnam" gives 0x6C6E616D. The [5] in the parameter
    // accepts only four characters and the terminator, which is not read; a code of three letters
    // needs a trailing space, as in "uid ".
    return (UInt32(uint8_t(code[0])) << 24) | (UInt32(uint8_t(code[1])) << 16) | (UInt32(uint8_t(code[2])) << 8) |
           UInt32(uint8_t(code[3]));
}

// Names one property of an object. Hardware.cpp compares the three fields exactly when a listener
// is removed or counted, and with wildcards when a change is delivered.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioBuffer {
    // Channels interleaved in this one buffer: a stereo interleaved stream has 2 here, and a
    // non-interleaved one has 1 in each of two buffers.
    UInt32 mNumberChannels;
    // Bytes, not frames: 512 frames of two interleaved 32-bit floats are 512 * 2 * 4 = 4096.
    UInt32 mDataByteSize;
    void* mData;
};

// Variable length: mNumberBuffers entries follow the count.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    // Declared with one entry, so sizeof covers a list of exactly one buffer. A list of n needs
    // offsetof(AudioBufferList, mBuffers) + n * sizeof(AudioBuffer): with 8-byte pointers that is
    // 8 + 2 * 16 = 40 bytes for two. The offset is 8 and not 4 there, because mData aligns each
    // entry to 8.
    AudioBuffer mBuffers[1];
};

struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    AudioChannelFlags mChannelFlags;
    Float32 mCoordinates[3];
};

// Variable length: mNumberChannelDescriptions entries follow the header. Its size is
// offsetof(AudioChannelLayout, mChannelDescriptions) + count * sizeof(AudioChannelDescription).
struct AudioChannelLayout {
    // Decides which of the other fields count: UseChannelDescriptions (0) means the description
    // array, UseChannelBitmap (1 << 16) means mChannelBitmap, and another tag names the layout by
    // itself.
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};
// Three 32-bit fields, so 12 bytes. A layout with no descriptions is 12 bytes and one with two is
// 12 + 2 * 20 = 52, while sizeof(AudioChannelLayout) is 32 because it includes one description.
inline constexpr size_t kAudioChannelLayoutHeaderSize = offsetof(AudioChannelLayout, mChannelDescriptions);

// Both ends are inclusive; a device that offers single rates gives a range with equal ends for
// each, such as 44100 to 44100.
struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// Translation of a value through a property: the caller points at its input and output.
struct AudioValueTranslation {
    void* mInputData;
    UInt32 mInputDataSize;
    void* mOutputData;
    UInt32 mOutputDataSize;
};

// ---- status codes ----------------------------------------------------------------------------
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kAudioHardwareNoError = 0;
// The codes below are four characters packed into a number. The first character is ASCII, so the
// value stays below 0x80000000 and the cast to the signed OSStatus keeps it positive: '!obj'
// becomes 0x216F626A.
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(kwFourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(kwFourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(kwFourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(kwFourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(kwFourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(kwFourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(kwFourCC("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(kwFourCC("unop"));
inline constexpr OSStatus kAudioDevicePermissionsError = OSStatus(kwFourCC("!hog"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(kwFourCC("!dat"));

// ---- objects, scopes, elements ---------------------------------------------------------------
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// A fixed ID that no device may use: Hardware::addListener() accepts it without looking it up in
// the device list.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = kwFourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = kwFourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = kwFourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = kwFourCC("****");
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;

// Main and Master are two names for element 0, so code using either refers to the same element.
// Channels count from 1.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = kwFourCC("****");

// ---- properties of the system object ---------------------------------------------------------
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = kwFourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = kwFourCC("dOut");

// ---- properties of objects and devices -------------------------------------------------------
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = kwFourCC("lnam");
// The trailing space is part of the code: kwFourCC() needs four characters.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = kwFourCC("uid ");
// A selector of its own, different from 'lnam' above: a listener registered for one is not called
// for a change of the other.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceName = kwFourCC("name");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = kwFourCC("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = kwFourCC("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = kwFourCC("tran");
// The list of sources; 'ssrc' below is the one selected now, and 'lscn' turns a source's ID into
// its name through an AudioValueTranslation.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSources = kwFourCC("ssc#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = kwFourCC("ssrc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSourceNameForIDCFString = kwFourCC("lscn");
// Answered with a variable-length AudioChannelLayout, so ask for the size first rather than using
// sizeof.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = kwFourCC("srnd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyJackIsConnected = kwFourCC("jack");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = kwFourCC("volm");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = kwFourCC("dch2");
// Holds the process ID of the exclusive owner, with -1 for a device that is free; the device state
// in Hardware.cpp uses the same -1.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = kwFourCC("oink");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = kwFourCC("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = kwFourCC("nsrt");

// ---- transport types -------------------------------------------------------------------------
inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = kwFourCC("bltn");
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = kwFourCC("grup");
inline constexpr UInt32 kAudioDeviceTransportTypeAutoAggregate = kwFourCC("fgrp");
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = kwFourCC("virt");
inline constexpr UInt32 kAudioDeviceTransportTypePCI = kwFourCC("pci ");
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = kwFourCC("usb ");
inline constexpr UInt32 kAudioDeviceTransportTypeHDMI = kwFourCC("hdmi");
inline constexpr UInt32 kAudioDeviceTransportTypeBluetooth = kwFourCC("blue");
inline constexpr UInt32 kAudioDeviceTransportTypeAirPlay = kwFourCC("airp");

// ---- channel labels --------------------------------------------------------------------------
inline constexpr AudioChannelLabel kAudioChannelLabel_Unknown = 0xFFFFFFFF;
inline constexpr AudioChannelLabel kAudioChannelLabel_Unused = 0;
// Not a position: the place of the channel is then in mCoordinates. AudioChannelLabelName() has no
// name for it and gives null.
inline constexpr AudioChannelLabel kAudioChannelLabel_UseCoordinates = 100;
inline constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
inline constexpr AudioChannelLabel kAudioChannelLabel_Right = 2;
inline constexpr AudioChannelLabel kAudioChannelLabel_Center = 3;
inline constexpr AudioChannelLabel kAudioChannelLabel_LFEScreen = 4;
inline constexpr AudioChannelLabel kAudioChannelLabel_LeftSurround = 5;
inline constexpr AudioChannelLabel kAudioChannelLabel_RightSurround = 6;
inline constexpr AudioChannelLabel kAudioChannelLabel_LeftCenter = 7;
inline constexpr AudioChannelLabel kAudioChannelLabel_RightCenter = 8;
inline constexpr AudioChannelLabel kAudioChannelLabel_CenterSurround = 9;
inline constexpr AudioChannelLabel kAudioChannelLabel_LeftSurroundDirect = 10;
inline constexpr AudioChannelLabel kAudioChannelLabel_RightSurroundDirect = 11;
inline constexpr AudioChannelLabel kAudioChannelLabel_TopCenterSurround = 12;
inline constexpr AudioChannelLabel kAudioChannelLabel_VerticalHeightLeft = 13;
inline constexpr AudioChannelLabel kAudioChannelLabel_VerticalHeightCenter = 14;
inline constexpr AudioChannelLabel kAudioChannelLabel_VerticalHeightRight = 15;
inline constexpr AudioChannelLabel kAudioChannelLabel_RearSurroundLeft = 33;
inline constexpr AudioChannelLabel kAudioChannelLabel_RearSurroundRight = 34;
inline constexpr AudioChannelLabel kAudioChannelLabel_Mono = 42;

// ---- channel layout tags: (number << 16) | channel count ----------------------------------------
constexpr AudioChannelLayoutTag kwLayoutTag(UInt32 number, UInt32 channels) { return (number << 16) | channels; }
// The low 16 bits are 0, so AudioChannelLayoutTag_GetNumberOfChannels() gives 0 for this tag and
// the next; the count has to come from the descriptions or from the set bits of the bitmap.
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelBitmap = 1 << 16;
// 100 << 16 | 1 is 0x00640001. The number in the high half keeps layouts with the same channel
// count apart, such as Stereo and Binaural, both with 2 channels.
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Mono = kwLayoutTag(100, 1);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Stereo = kwLayoutTag(101, 2);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_StereoHeadphones = kwLayoutTag(102, 2);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MatrixStereo = kwLayoutTag(103, 2);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MidSide = kwLayoutTag(104, 2);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_XY = kwLayoutTag(105, 2);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Binaural = kwLayoutTag(106, 2);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Ambisonic_B_Format = kwLayoutTag(107, 4);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Quadraphonic = kwLayoutTag(108, 4);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Pentagonal = kwLayoutTag(109, 5);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Hexagonal = kwLayoutTag(110, 6);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Octagonal = kwLayoutTag(111, 8);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Cube = kwLayoutTag(112, 8);
// Not new tags but second names for Mono and Stereo, so a switch cannot have both names as cases.
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_1_0 = kAudioChannelLayoutTag_Mono;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_2_0 = kAudioChannelLayoutTag_Stereo;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_3_0_A = kwLayoutTag(113, 3);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_3_0_B = kwLayoutTag(114, 3);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_4_0_A = kwLayoutTag(115, 4);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_4_0_B = kwLayoutTag(116, 4);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_0_A = kwLayoutTag(117, 5);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_0_B = kwLayoutTag(118, 5);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_0_C = kwLayoutTag(119, 5);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_0_D = kwLayoutTag(120, 5);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_1_A = kwLayoutTag(121, 6);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_1_B = kwLayoutTag(122, 6);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_1_C = kwLayoutTag(123, 6);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_1_D = kwLayoutTag(124, 6);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_6_1_A = kwLayoutTag(125, 7);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_7_1_A = kwLayoutTag(126, 8);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_7_1_B = kwLayoutTag(127, 8);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_7_1_C = kwLayoutTag(128, 8);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Emagic_Default_7_1 = kwLayoutTag(129, 8);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_SMPTE_DTV = kwLayoutTag(130, 8);
// Carries 0 channels by itself; a user adds the count in the low half, so four discrete channels
// are 0x00930004.
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_DiscreteInOrder = kwLayoutTag(147, 0);
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Unknown = 0xFFFF0000;

// The number of channels a tag implies (its low 16 bits).
constexpr UInt32 AudioChannelLayoutTag_GetNumberOfChannels(AudioChannelLayoutTag tag) { return tag & 0xFFFF; }

// ---- stream formats --------------------------------------------------------------------------
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    // Read together with mFormatID: the value 1 means float samples for 'lpcm' but 16-bit source
    // data for 'alac'.
    UInt32 mFormatFlags;
    // For uncompressed audio a packet is one frame, so this equals mBytesPerFrame: interleaved
    // stereo 32-bit float has 1 frame per packet and 2 * 4 = 8 bytes in both fields.
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    // With the non-interleaved flag this counts one channel only: 4 for 32-bit samples, however
    // many channels there are.
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

inline constexpr UInt32 kAudioFormatLinearPCM = kwFourCC("lpcm");
inline constexpr UInt32 kAudioFormatAppleLossless = kwFourCC("alac");

inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr UInt32 kAudioFormatFlagIsSignedInteger = 1u << 2;
// Says that the sample bits fill the whole container; a 24-bit sample in 32 bits is not packed,
// and the aligned-high flag tells which end it sits at.
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr UInt32 kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr UInt32 kLinearPCMFormatFlagsSampleFractionShift = 7;
// Six bits, 7 to 12 (0x1F80), give the number of fraction bits in a fixed-point sample: 24
// fraction bits are stored as 24 << 7 = 0xC00, and 0 means plain integers.
inline constexpr UInt32 kLinearPCMFormatFlagsSampleFractionMask = 0x3Fu << kLinearPCMFormatFlagsSampleFractionShift;
// Source bit depths of lossless streams (the format flags of 'alac').
inline constexpr UInt32 kAppleLosslessFormatFlag_16BitSourceData = 1;
// These are numbers, not bits to combine: 24-bit is 3, which as a mask would look like 16-bit and
// 20-bit together. Compare the whole field.
inline constexpr UInt32 kAppleLosslessFormatFlag_20BitSourceData = 2;
inline constexpr UInt32 kAppleLosslessFormatFlag_24BitSourceData = 3;
inline constexpr UInt32 kAppleLosslessFormatFlag_32BitSourceData = 4;
