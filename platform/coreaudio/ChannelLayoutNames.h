#pragma once
// The names of channel labels and channel-layout tags: each constant's name without its
// "kAudioChannelLabel_" or "kAudioChannelLayoutTag_" prefix ("Left", "Stereo"). One table for
// everything that prints them (device reports, log records).

#include "platform/coreaudio/CoreAudioTypes.h"

/// Null for a label without a name.
const char* AudioChannelLabelName(AudioChannelLabel label);
/// Null for a tag without a name.
const char* AudioChannelLayoutTagName(AudioChannelLayoutTag tag);
