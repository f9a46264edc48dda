// The audio library: decoding channels, streams, syncs, DSP and effects, plug-ins and output.
// A C call surface with 32-bit handles; every call that fails returns 0/FALSE (or -1 where the
// call answers a count) and leaves its reason in BASS_ErrorGetCode() of the calling thread.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef uint16_t WORD;
typedef int BOOL;
typedef DWORD HSTREAM, HMUSIC, HCHANNEL, HSYNC, HDSP, HFX, HPLUGIN;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Version words: high 16 bits major.minor of the interface.
constexpr DWORD BASSVERSION = 0x0204;

// Error codes (BASS_ErrorGetCode).
enum : int {
    BASS_OK = 0,
    BASS_ERROR_MEM = 1,
    BASS_ERROR_FILEOPEN = 2,
    BASS_ERROR_DRIVER = 3,
    BASS_ERROR_BUFLOST = 4,
    BASS_ERROR_HANDLE = 5,
    BASS_ERROR_FORMAT = 6,
    BASS_ERROR_POSITION = 7,
    BASS_ERROR_INIT = 8,
    BASS_ERROR_START = 9,
    BASS_ERROR_SSL = 10,
    BASS_ERROR_TIMEOUT = 40,
    BASS_ERROR_ALREADY = 14,
    BASS_ERROR_NOCHAN = 18,
    BASS_ERROR_ILLTYPE = 19,
    BASS_ERROR_ILLPARAM = 20,
    BASS_ERROR_DEVICE = 23,
    BASS_ERROR_NOPLAY = 24,
    BASS_ERROR_FREQ = 25,
    BASS_ERROR_NOTFILE = 27,
    BASS_ERROR_EMPTY = 31,
    BASS_ERROR_CREATE = 33,
    BASS_ERROR_NOFX = 34,
    BASS_ERROR_NOTAVAIL = 37,
    BASS_ERROR_DECODE = 38,
    BASS_ERROR_FILEFORM = 41,
    BASS_ERROR_VERSION = 43,
    BASS_ERROR_CODEC = 44,
    BASS_ERROR_ENDED = 45,
    BASS_ERROR_BUSY = 46,
    BASS_ERROR_UNKNOWN = -1,
};

// Options (BASS_SetConfig / BASS_GetConfig).
enum : DWORD {
    BASS_CONFIG_BUFFER = 0,
    BASS_CONFIG_UPDATEPERIOD = 1,
    BASS_CONFIG_CURVE_VOL = 7,
    BASS_CONFIG_FLOATDSP = 9,
    BASS_CONFIG_UPDATETHREADS = 24,
    BASS_CONFIG_SRC = 43,
    BASS_CONFIG_ASYNCFILE_BUFFER = 45,
    BASS_CONFIG_NET_TIMEOUT = 11,
    BASS_CONFIG_NET_BUFFER = 12,
    BASS_CONFIG_NET_READTIMEOUT = 37,
};

// Flags of channel creation.
enum : DWORD {
    BASS_SAMPLE_FLOAT = 0x100,
    BASS_SAMPLE_LOOP = 4,
    BASS_STREAM_PRESCAN = 0x20000,
    BASS_STREAM_AUTOFREE = 0x40000,
    BASS_STREAM_DECODE = 0x200000,
    BASS_STREAM_STATUS = 0x800000,
    BASS_ASYNCFILE = 0x40000000,
    BASS_UNICODE = 0x80000000,
    BASS_MUSIC_DECODE = BASS_STREAM_DECODE,
    BASS_MUSIC_PRESCAN = BASS_STREAM_PRESCAN,
    BASS_MUSIC_POSRESET = 0x8000,
    BASS_MUSIC_STOPBACK = 0x80000,
    BASS_DEVICE_FREQ = 0x4000,
};

// Channel types (BASS_CHANNELINFO::ctype).
enum : DWORD {
    BASS_CTYPE_MUSIC_MO3 = 0x100,
    BASS_CTYPE_STREAM_OGG = 0x10002,
    BASS_CTYPE_STREAM_MP1 = 0x10003,
    BASS_CTYPE_STREAM_MP2 = 0x10004,
    BASS_CTYPE_STREAM_MP3 = 0x10005,
    BASS_CTYPE_STREAM_AIFF = 0x10006,
    BASS_CTYPE_STREAM_CA = 0x10007,
    BASS_CTYPE_STREAM_WV = 0x10500,
    BASS_CTYPE_STREAM_APE = 0x10700,
    BASS_CTYPE_STREAM_FLAC = 0x10900,
    BASS_CTYPE_STREAM_FLAC_OGG = 0x10901,
    BASS_CTYPE_STREAM_MPC = 0x10A00,
    BASS_CTYPE_STREAM_AAC = 0x10B00,
    BASS_CTYPE_STREAM_MP4 = 0x10B01,
    BASS_CTYPE_STREAM_SPX = 0x10C00,
    BASS_CTYPE_STREAM_ALAC = 0x10E00,
    BASS_CTYPE_STREAM_TTA = 0x10F00,
    BASS_CTYPE_STREAM_AC3 = 0x11000,
    BASS_CTYPE_STREAM_MIXER = 0x10800,
    BASS_CTYPE_STREAM_OPUS = 0x11200,
    BASS_CTYPE_STREAM_GME = 0x1A000,  // game music through the game-music plug-in
    BASS_CTYPE_STREAM_AV = 0x1F200,   // any other format of the catch-all plug-in
    BASS_CTYPE_MUSIC_MOD = 0x20000,
    BASS_CTYPE_MUSIC_MTM = 0x20001,
    BASS_CTYPE_MUSIC_S3M = 0x20002,
    BASS_CTYPE_MUSIC_XM = 0x20003,
    BASS_CTYPE_MUSIC_IT = 0x20004,
    BASS_CTYPE_STREAM_WAV = 0x40000,
    BASS_CTYPE_STREAM_WAV_PCM = 0x50001,
    BASS_CTYPE_STREAM_WAV_FLOAT = 0x50003,
};

// Positions, attributes, states, data and tags.
enum : DWORD {
    BASS_POS_BYTE = 0,
    // With BASS_ChannelSetPosition: where the channel's data ends, before its own end (a
    // position at or past its length: at its own end again). Seeks and reads go up to there.
    BASS_POS_END = 0x10,
    BASS_POS_DECODE = 0x10000000,
    BASS_ATTRIB_FREQ = 1,
    BASS_ATTRIB_VOL = 2,
    BASS_ATTRIB_PAN = 3,
    BASS_ATTRIB_SRC = 8,
    BASS_ACTIVE_STOPPED = 0,
    BASS_ACTIVE_PLAYING = 1,
    BASS_ACTIVE_STALLED = 2,
    BASS_ACTIVE_PAUSED = 3,
    BASS_DATA_AVAILABLE = 0,
    BASS_DATA_FLOAT = 0x40000000,
    BASS_TAG_HTTP = 3,
    BASS_TAG_ICY = 4,
    BASS_TAG_META = 5,
    BASS_TAG_CA_CODEC = 11,
    BASS_TAG_MUSIC_NAME = 0x10000,
    BASS_FILEPOS_CURRENT = 0,
    BASS_FILEPOS_DOWNLOAD = 1,
    BASS_FILEPOS_END = 2,
    BASS_FILEPOS_START = 3,
    BASS_DEVICE_ENABLED = 1,
    BASS_DEVICE_DEFAULT = 2,
    BASS_DEVICE_INIT = 4,
};

// Syncs.
enum : DWORD {
    BASS_SYNC_POS = 0,
    BASS_SYNC_END = 2,
    BASS_SYNC_META = 4,
    BASS_SYNC_SLIDE = 5,
    BASS_SYNC_STALL = 6,
    BASS_SYNC_MIXTIME = 0x40000000,
    BASS_SYNC_ONETIME = 0x80000000,
};

// Effects of the effects add-on.
enum : DWORD {
    BASS_FX_BFX_VOLUME = 0x10003,
    BASS_FX_BFX_PEAKEQ = 0x10004,
    BASS_FX_BFX_BQF = 0x10013,
};
enum : int {
    BASS_BFX_CHANALL = -1,
    BASS_BFX_CHANNONE = 0,
    BASS_BFX_BQF_LOWPASS = 0,
    BASS_BFX_BQF_HIGHPASS,
    BASS_BFX_BQF_BANDPASS,
    BASS_BFX_BQF_BANDPASS_Q,
    BASS_BFX_BQF_NOTCH,
    BASS_BFX_BQF_ALLPASS,
    BASS_BFX_BQF_PEAKINGEQ,
    BASS_BFX_BQF_LOWSHELF,
    BASS_BFX_BQF_HIGHSHELF,
};

struct BASS_BFX_VOLUME {
    int lChannel;   // 0 = the global volume, -1 = every channel, else bit n-1 for channel n
    float fVolume;  // linear gain
};
struct BASS_BFX_PEAKEQ {
    int lBand;         // band number; a band is created by the first set of its number
    float fBandwidth;  // octaves, used when fQ is 0
    float fQ;
    float fCenter;  // Hz
    float fGain;    // dB
    int lChannel;
};
struct BASS_BFX_BQF {
    int lFilter;  // BASS_BFX_BQF_xxx
    float fCenter;
    float fGain;
    float fBandwidth;
    float fQ;
    float fS;
    int lChannel;
};

// Mixer streams: creation flags, and the flags of a source added to a mixer.
enum : DWORD {
    BASS_MIXER_END = 0x10000,            // the mixer ends when it has no source left playing
    BASS_MIXER_NORAMPIN = 0x800000,      // sources start at full volume instead of ramping in
    BASS_MIXER_CHAN_MATRIX = 0x10000,    // the source is mixed through its channel matrix
    BASS_MIXER_CHAN_PAUSE = 0x20000,     // the source waits in the mixer: not mixed, not counted as playing
    BASS_MIXER_CHAN_DOWNMIX = 0x400000,  // more source channels than mixer channels are folded down
    BASS_MIXER_CHAN_NORAMPIN = 0x800000,
};

struct BASS_DEVICEINFO {
    const char* name;
    const char* driver;
    DWORD flags;
};
struct BASS_INFO {
    DWORD flags, hwsize, hwfree, freesam, free3d, minrate, maxrate;
    BOOL eax;
    DWORD minbuf, dsver, latency, initflags, speakers, freq;
};
struct BASS_CHANNELINFO {
    DWORD freq, chans, flags, ctype, origres;
    HPLUGIN plugin;
    DWORD sample;
    const char* filename;
};
struct BASS_PLUGINFORM {
    DWORD ctype;
    const char* name;
    const char* exts;
};
struct BASS_PLUGININFO {
    DWORD version;
    DWORD formatc;
    const BASS_PLUGINFORM* formats;
};
struct TAG_CA_CODEC {
    DWORD ftype;  // container as a four-character code
    DWORD atype;  // audio codec as a four-character code
    const char* name;
};

typedef void(SYNCPROC)(HSYNC handle, DWORD channel, DWORD data, void* user);
typedef void(FILECLOSEPROC)(void* user);
typedef QWORD(FILELENPROC)(void* user);
typedef DWORD(FILEREADPROC)(void* buffer, DWORD length, void* user);
typedef BOOL(FILESEEKPROC)(QWORD offset, void* user);
struct BASS_FILEPROCS {
    FILECLOSEPROC* close;
    FILELENPROC* length;
    FILEREADPROC* read;
    FILESEEKPROC* seek;
};
enum : DWORD { STREAMFILE_NOBUFFER = 0, STREAMFILE_BUFFER = 1, STREAMFILE_BUFFERPUSH = 2 };
typedef void(DOWNLOADPROC)(const void* buffer, DWORD length, void* user);
typedef void(DSPPROC)(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

// Library, devices, options.
DWORD BASS_GetVersion(void);
DWORD BASS_FX_GetVersion(void);
int BASS_ErrorGetCode(void);
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);
BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info);
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, void* clsid);
BOOL BASS_Free(void);
BOOL BASS_SetDevice(DWORD device);
DWORD BASS_GetDevice(void);
BOOL BASS_GetInfo(BASS_INFO* info);
BOOL BASS_Start(void);
BOOL BASS_Pause(void);
BOOL BASS_Stop(void);

// Plug-ins.
HPLUGIN BASS_PluginLoad(const char* file, DWORD flags);
BOOL BASS_PluginFree(HPLUGIN handle);
const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle);

// Streams and music.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);
HSTREAM BASS_StreamCreateURL(const char* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user);
HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user);
BOOL BASS_StreamFree(HSTREAM handle);
QWORD BASS_StreamGetFilePosition(HSTREAM handle, DWORD mode);
HMUSIC BASS_MusicLoad(BOOL mem, const void* file, QWORD offset, DWORD length, DWORD flags, DWORD freq);
BOOL BASS_MusicFree(HMUSIC handle);

// Channels.
BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos);
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos);
DWORD BASS_ChannelIsActive(DWORD handle);
const char* BASS_ChannelGetTags(DWORD handle, DWORD tags);
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);
// Peak levels of the next 20 ms of a decoding channel (left in the low word, right in the high
// word, 0 to 32768; mono gives both the same); 0 when the read fails.
DWORD BASS_ChannelGetLevel(DWORD handle);
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value);
BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time);
BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib);
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync);
HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority);
BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp);
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);
BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx);
BOOL BASS_FXGetParameters(HFX handle, void* params);
BOOL BASS_FXSetParameters(HFX handle, const void* params);
BOOL BASS_ChannelLock(DWORD handle, BOOL lock);

// Mixer streams. A mixer mixes decoding channels (its sources), each resampled to the mixer's
// rate and mapped onto its channels; the Mixer_Channel calls take the source's handle.
HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags);
BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags);
// start: mixer bytes of silence before the source; length: mixer bytes it plays (0 = all).
BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM handle, DWORD channel, DWORD flags, QWORD start, QWORD length);
HSTREAM BASS_Mixer_ChannelGetMixer(DWORD handle);
// Sets the source's flags in `mask` to those in `flags` (only BASS_MIXER_CHAN_PAUSE changes);
// answers the flags now in force, or -1. A source unpaused from inside one of the mixer's
// mix-time syncs joins the mix at the frame that sync stands for, in the same pass; from an END
// sync of the mixer, right after the data that ended. Allocates nothing: the mixing thread may
// call it.
DWORD BASS_Mixer_ChannelFlags(DWORD handle, DWORD flags, DWORD mask);
BOOL BASS_Mixer_ChannelRemove(DWORD handle);
// The position of the source that is heard now (BASS_POS_DECODE: decoded), in its bytes.
QWORD BASS_Mixer_ChannelGetPosition(DWORD handle, DWORD mode);
BOOL BASS_Mixer_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
// Syncs on the mixer side of a source: positions in the source's bytes, fired when heard
// (or when mixed, with BASS_SYNC_MIXTIME).
HSYNC BASS_Mixer_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
BOOL BASS_Mixer_ChannelRemoveSync(DWORD channel, HSYNC sync);
// matrix: mixer channels rows of source channels floats, row by row.
BOOL BASS_Mixer_ChannelSetMatrix(DWORD handle, const void* matrix);

}  // extern "C"
