#include "engine/KWBassSourceFile.h"

#include "engine/KWBassUtils.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace {

// Bit rates in kbit/s by MPEG version (1, 2, 2.5), layer (I, II, III) and the header's 4-bit
// index; 0 for the free format (index 0) and the invalid index 15.
constexpr int32_t MPEG_BIT_RATES[3][3][16] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    },
};

// Where a VBR MP3 keeps its "Xing" or "VBRI" header: within its first frame.
constexpr size_t kVBRProbeBytes = 3458;
// Larger files are never read through the file procedures (whose reader keeps the file in
// memory).
constexpr uint64_t kMaxInMemoryBytes = 209715199;

constexpr DWORD kStreamFlags = BASS_ASYNCFILE | BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | BASS_SAMPLE_FLOAT;
constexpr DWORD kMusicFlags = BASS_ASYNCFILE | BASS_MUSIC_DECODE | BASS_MUSIC_STOPBACK | BASS_MUSIC_PRESCAN |
                              BASS_MUSIC_POSRESET | BASS_SAMPLE_FLOAT;

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Whether the file lies on a volume of this machine: network and user-space file systems read
// with more latency and get the larger read-ahead.
bool isOnLocalVolume(const std::string& path) {
    struct statfs info {};
    if (statfs(path.c_str(), &info) != 0) return true;
    switch (uint32_t(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
        return false;
    default: return true;
    }
}

std::optional<uint64_t> fileSize(const std::string& path, std::string* error = nullptr) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    return uint64_t(info.st_size);
}

}  // namespace

// ---- creation -----------------------------------------------------------------------------------

KWBassSourceFile::KWBassSourceFile(kw::URLRef url) : KWBassSource(std::move(url)) {}

KWBassSourceFile::~KWBassSourceFile() { releaseSource(); }

std::shared_ptr<KWBassSourceFile> KWBassSourceFile::initWithURL(const kw::URLRef& url, bool loadInMemory,
                                                                bool gapless) {
    return makeWithURL<KWBassSourceFile>(url, loadInMemory, gapless);
}

std::shared_ptr<KWBassSourceFile> KWBassSourceFile::initWithURL(const kw::URLRef& url, bool loadInMemory) {
    return makeWithURL<KWBassSourceFile>(url, loadInMemory, false);
}

std::shared_ptr<KWBassSourceFile> KWBassSourceFile::initForTagsWithURL(const kw::URLRef& url) {
    return makeForTags<KWBassSourceFile>(url);
}

bool KWBassSourceFile::completeInit(bool loadInMemory, bool gapless) {
    const std::string extension = lowercased(url()->pathExtension());
    type_ = typeOfFileWithExtension(extension);
    if (type_ == -1) kw::logFormat("Unsupported file type: %s", extension.c_str());
    loadInMemory_ = loadInMemory;
    tryGapless_ = gapless;
    setStartPosition(0);
    generateSourceHandler();
    return sourceHandle() != 0;
}

bool KWBassSourceFile::completeInitForTags() {
    type_ = typeOfFileWithExtension(url()->pathExtension());
    generateSourceHandlerForTags();
    return sourceHandle() != 0;
}

int64_t KWBassSourceFile::typeOfFileWithExtension(const std::string& extension) {
    static const char* const streams[] = {"aif", "aiff", "asf", "wma", "mp1", "mp2", "mp3", "mpc", "mpp", "mp+", "oga",
                                          "ogg", "opus", "tta", "wv",  "ra",  "rm",  "aac", "ape", "asf", "caf", "flac",
                                          "l",   "m4a",  "m4b", "r",   "sd2", "snd", "spx", "wav", "mp4"};
    static const char* const music[] = {"it", "mo3", "mod", "mtm", "s3m", "umx", "xm"};
    static const char* const games[] = {"ay", "gbs", "gym", "hes", "kss", "nsf", "nsfe", "sap", "spc", "vgm", "vgz"};
    const std::string ext = lowercased(extension);
    auto in = [&ext](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
    if (in(streams)) return 2;
    if (in(music)) return 0;
    if (in(games)) return 1;
    return -1;
}

std::optional<uint64_t> KWBassSourceFile::bitrateOfMPEGFrameHeader(uint32_t header) {
    if (header < 0xFFE00000) return std::nullopt;  // the 11 sync bits
    const uint32_t version = header >> 19 & 3, layer = header >> 17 & 3;
    if (version == 1 || layer == 0) return std::nullopt;  // reserved
    // The header's codes to the table's order: versions 3, 2, 0 are MPEG-1, 2, 2.5; layers 3,
    // 2, 1 are I, II, III.
    const int versionIndex = version == 3 ? 0 : version == 2 ? 1 : 2;
    const int layerIndex = 3 - int(layer);
    return uint64_t(MPEG_BIT_RATES[versionIndex][layerIndex][header >> 12 & 0xF]);
}

// ---- the channel ----------------------------------------------------------------------------------

void KWBassSourceFile::generateSourceHandler() {
    if (sourceHandle() || storedMixer_ || loadInMemory_) deallocateSourceHandler();
    const std::string path = this->path();
    extendedLog_ = kw::UserDefaults::standardUserDefaults().boolForKey("KWBASSExtendedLog");
    const uint64_t size = fileSize(path).value_or(0);
    // The library's read-ahead for files: one setting for all, made anew at every opening.
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, isOnLocalVolume(path) ? 0x40000 : 0x200000);
    const std::string extension = url()->pathExtension();  // compared as written
    if (loadInMemory_ && (size > kMaxInMemoryBytes || isSpanSource() || extension == "wma" || extension == "ra"))
        setLoadInMemory(false);
    recalculateBitrate_ = false;

    DWORD handle = 0;
    if (type_ == 0) {
        handle = BASS_MusicLoad(FALSE, path.c_str(), 0, 0, kMusicFlags, 0);
    } else if (loadInMemory_) {
        std::string error;
        auto file = kw::FileHandle::fileHandleForReadingFromURL(url(), &error);
        if (!file) kw::logFormat("Error reading file into memory: %s", error.c_str());
        setFileHandle(file);
        static const BASS_FILEPROCS procs = {MyFileCloseProc, MyFileLenProc, MyFileReadProc, MyFileSeekProc};
        fileProcsToken_ = std::make_unique<kw::bass::CallbackToken>(weak_from_this());
        handle = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kStreamFlags, &procs, fileProcsToken_->userPointer());
    } else {
        handle = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kStreamFlags);
    }
    if (!handle) {
        kw::logFormat("Error occured during load of: %s error log: %s", path.c_str(), KWBassUtils::bassError().c_str());
        return;
    }
    setSourceHandle(handle);
    recalculateBitrate_ = isVBR();
}

void KWBassSourceFile::generateSourceHandlerForTags() {
    const std::string path = this->path();
    const DWORD handle = type_ == 0 ? BASS_MusicLoad(FALSE, path.c_str(), 0, 0,
                                                     BASS_MUSIC_DECODE | BASS_MUSIC_STOPBACK | BASS_MUSIC_POSRESET, 0)
                                    : BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    setSourceHandle(handle);
}

void KWBassSourceFile::deallocateSourceHandler() {
    removeEndSyncs();
    // Freeing the channel ends its reader: the file procedures are not called after this.
    setSourceHandle(0);
    fileProcsToken_.reset();
    std::lock_guard lock(fileHandleMutex_);
    if (fileHandle_) fileHandle_->closeFile();
    fileHandle_.reset();
}

kw::FileHandleRef KWBassSourceFile::fileHandle() {
    std::lock_guard lock(fileHandleMutex_);
    if (!fileHandle_) return nullptr;
    std::string error;
    if (!fileHandle_->probe(&error)) {
        kw::logFormat("File Handle Error, %s", error.c_str());
        fileHandle_ = kw::FileHandle::fileHandleForReadingAtPath(path());
    }
    return fileHandle_;
}

kw::FileHandleRef KWBassSourceFile::storedFileHandle() const {
    std::lock_guard lock(fileHandleMutex_);
    return fileHandle_;
}

void KWBassSourceFile::setFileHandle(kw::FileHandleRef handle) {
    std::lock_guard lock(fileHandleMutex_);
    fileHandle_ = std::move(handle);
}

uint32_t KWBassSourceFile::outputMixerStream() const {
    const uint32_t handle = sourceHandle();
    return handle ? BASS_Mixer_ChannelGetMixer(handle) : 0;
}

uint32_t KWBassSourceFile::mainHandler() const {
    const uint32_t mixer = outputMixerStream();
    return mixer ? mixer : sourceHandle();
}

// ---- syncs ----------------------------------------------------------------------------------------

void KWBassSourceFile::generateEndSync() {
    removeEndSyncs();
    const uint32_t mixer = outputMixerStream();
    if (!mixer) {
        KWBassSource::generateEndSync();
        return;
    }
    const uint32_t handle = sourceHandle();
    auto bytes = [handle](double seconds) { return BASS_ChannelSeconds2Bytes(handle, seconds); };
    // The points lie in the part of the file the track plays: all of it, or a span's part (whose
    // next track is then loaded, and joined, before the span's end rather than the file's).
    const double from = startPosition();
    const double T = endPosition();
    const double L = std::max(T - from, 0.0);
    const double fade = crossFadeLength();
    double P;
    if (L <= 6) {
        P = L / 2;
    } else {
        double Q = L - fade - 5;
        // A silent gap of 5 s or more would put the preload point past the end, where no sync
        // of the track fires: the gap then counts for nothing.
        if (Q >= L) Q = L - std::max(fade, 0.0) - 5;
        P = Q >= 1 ? Q : L / 2;
    }
    auto weakSelf = weak_from_this();
    using Side = kw::bass::Sync::Side;
    if (T > 0 && gaplessGetNextSync_.set(handle, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, bytes(from + P),
                                         __GaplessGetNextSync, weakSelf, Side::Mixer))
        preloadAt_ = from + P;
    // The engine's join of a cross-fade waits at the same point.
    if (fade > 0)
        endFileSyncMixtime_.set(handle, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, bytes(fadingPoint()),
                                __outputCrossFadeSync, weakSelf, Side::Mixer);
    else
        endFileSyncMixtime_.set(mixer, BASS_SYNC_END | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0, __GaplessSourceEndSync,
                                weakSelf, Side::Channel);
    // A span reports its start with a sync of its own, at its start.
    if (!isSpanSource())
        startFileSync_.set(handle, BASS_SYNC_POS | BASS_SYNC_ONETIME, 0, __outputStartSyncKW, weakSelf, Side::Mixer);
    endFileSync_.set(handle, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, __outputEndSyncKW, weakSelf, Side::Mixer);
}

void KWBassSourceFile::removeEndSyncs() {
    KWBassSource::removeEndSyncs();
    // Each from where it was set (the gapless-end sync from the mixer stream itself), also when
    // the channel has left that mixer meanwhile.
    gaplessGetNextSync_.reset();
    preloadAt_ = -1;
    endFileSyncMixtime_.reset();
    startFileSync_.reset();
    endFileSync_.reset();
}

bool KWBassSourceFile::passPreloadPoint(double from, double to) {
    double at = preloadAt_.load();
    // The sync may fire meanwhile: whichever takes the point first reports it.
    do {
        if (at < 0 || from >= at || to < at) return false;
    } while (!preloadAt_.compare_exchange_weak(at, -1));
    gaplessGetNextSync_.reset();
    return true;
}

void KWBassSourceFile::setCurrentPosition(double seconds) {
    KWBassSource::setCurrentPosition(seconds);
    if (outputMixerStream() && tryGapless_) generateEndSync();
}

// ---- routing --------------------------------------------------------------------------------------

bool KWBassSourceFile::storeMixerMatrix(KWMatrixRef matrix) {
    const KWMatrixRef& current = mixerMatrix();
    if ((!matrix && !current) || (matrix && current && current->isEquelToMatrix(matrix))) return false;
    const bool none = !matrix;
    KWBassSource::setMixerMatrix(std::move(matrix));
    if (none) kw::logLine("KWARO BASS SOURCE: disabling matrix");
    return true;
}

void KWBassSourceFile::setMixerMatrix(KWMatrixRef matrix) {
    if (storeMixerMatrix(std::move(matrix))) generateEndSync();
}

void KWBassSourceFile::setUpMatrix() {
    BASS_INFO output{};
    BASS_GetInfo(&output);
    const KWMatrixRef& matrix = mixerMatrix();
    KWMatrixRef routing = matrix ? matrix->matrixWithRows(output.speakers, uint64_t(numberOfChannels())) : nullptr;
    if (!routing || routing->rows() == 0 || routing->columns() == 0) {
        kw::logLine("Not applying empty matrix!");
        return;
    }
    if (extendedLog_) kw::logFormat("KWARO BASS SOURCE: Setting up matrix: %s", routing->description().c_str());
    // Rows of the output's channels, row by row; on the stack (this may run on the mixing thread),
    // and as large as any mixer takes, so that a mixer with more channels than the output reads
    // silence for them rather than past the end.
    constexpr size_t kMaxChannels = 32;
    std::array<float, kMaxChannels * kMaxChannels> values{};
    const uint64_t rows = std::min<uint64_t>(routing->rows(), kMaxChannels);
    const uint64_t columns = std::min<uint64_t>(routing->columns(), kMaxChannels);
    for (uint64_t i = 0; i < rows; i++)
        for (uint64_t j = 0; j < columns; j++) values[i * columns + j] = float(routing->valueAtRow(i, j));
    if (!BASS_Mixer_ChannelSetMatrix(sourceHandle(), values.data()))
        kw::logFormat("Error during upmix setup: %s", KWBassUtils::bassError().c_str());
}

// ---- information ----------------------------------------------------------------------------------

double KWBassSourceFile::downloadProgress() const {
    if (!loadInMemory_) return 0;
    const uint32_t handle = sourceHandle();
    const QWORD end = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_END);
    const QWORD read = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_DOWNLOAD);
    if (end == 0 || end == QWORD(-1) || read == QWORD(-1)) return 0;
    return double(read) / double(end);
}

std::string KWBassSourceFile::trackCodec() const {
    std::string codec = KWBassSource::trackCodec();
    if (!codec.empty()) return codec;
    codec = url() ? url()->pathExtension() : std::string();
    std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return codec;
}

bool KWBassSourceFile::isVBR() const {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(sourceHandle(), &info) || info.ctype != BASS_CTYPE_STREAM_MP3) return false;
    auto file = storedFileHandle();
    if (!file) return false;
    // A positional read: the library's reader may be reading through the same handle now.
    char head[kVBRProbeBytes];
    const ssize_t got = file->readDataAtOffset(0, head, sizeof head);
    if (got <= 0) return false;
    const std::string_view bytes(head, size_t(got));
    return bytes.find("VBRI") != std::string_view::npos || bytes.find("Xing") != std::string_view::npos;
}

void KWBassSourceFile::updateBitrateFromFrameHeader() {
    const uint32_t handle = sourceHandle();
    const QWORD current = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_CURRENT);
    const QWORD start = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_START);
    auto file = storedFileHandle();
    if (current == QWORD(-1) || start == QWORD(-1) || !file) return;
    // Where the decoder is now; read without moving the handle, which the reader is using.
    uint8_t bytes[4];
    if (file->readDataAtOffset(current + start, bytes, sizeof bytes) != ssize_t(sizeof bytes)) return;
    const uint32_t header = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    if (auto kbps = bitrateOfMPEGFrameHeader(header)) setBitrate(*kbps);
}

std::string KWBassSourceFile::description() const {
    return KWBassSource::description() + " with file name: " + (url() ? url()->lastPathComponent() : std::string());
}

std::string KWBassSourceFile::advancedDescription() const {
    return KWBassSource::description() + "Filename: " + path() + "Bitrate: " + std::to_string(bitrate()) +
           "Avager bitrate: " + std::to_string(averageBitrate()) + "Sample Rate: " + std::to_string(sampleRate());
}

// ---- mixer hand-over ------------------------------------------------------------------------------

bool KWBassSourceFile::transferMixerFromSource(const std::shared_ptr<KWBassSourceFile>& other) {
    if (!other || (!other->mixerMatrix() && !other->tryGapless())) return false;
    const uint32_t stream = storedMixer_;
    if (!stream) return false;
    const uint32_t otherStream = other->mainHandler();
    BASS_CHANNELINFO mine{}, theirs{};
    if (!BASS_ChannelGetInfo(stream, &mine) || !BASS_ChannelGetInfo(otherStream, &theirs) || mine.freq != theirs.freq ||
        mine.chans != theirs.chans)
        return false;
    kw::bass::ChannelLock lock(otherStream);
    other->finalizeMixerTransfer();
    gaplessGetNextSync_.reset();
    endFileSync_.reset();
    // The stream this source was handed is its own: it goes with the hand-over.
    kw::bass::freeChannel(stream);
    storedMixer_ = otherStream;
    return true;
}

void KWBassSourceFile::finalizeMixerTransfer() {
    if (!storedMixer_) return;
    gaplessGetNextSync_.reset();
    storedMixer_ = 0;
}

void KWBassSourceFile::restartMixer() {
    const uint32_t stream = storedMixer_;
    if (!stream) return;
    finalizeMixerTransfer();
    storedMixer_ = stream;
    BASS_ChannelSetPosition(sourceHandle(), 0, BASS_POS_BYTE);
    attachToCurrentMixer();
}

void KWBassSourceFile::attachToCurrentMixer() {
    const uint32_t stream = storedMixer_;
    {
        kw::bass::ChannelLock lock(stream);
        BASS_Mixer_StreamAddChannel(stream, sourceHandle(), BASS_MIXER_NORAMPIN);
        BASS_ChannelSetPosition(stream, 0, BASS_POS_DECODE);
        generateEndSync();
    }
    if (BASS_ChannelIsActive(stream) != BASS_ACTIVE_PLAYING) BASS_ChannelPlay(stream, FALSE);
}

// ---- procedures -----------------------------------------------------------------------------------

extern "C" void MyFileCloseProc(void* user) {
    auto source = kw::bass::callbackTarget<KWBassSourceFile>(user);
    if (!source) return;
    if (auto file = source->storedFileHandle()) file->closeFile();
}

extern "C" QWORD MyFileLenProc(void* user) {
    auto source = kw::bass::callbackTarget<KWBassSourceFile>(user);
    if (!source) return 0;
    std::string error;
    auto size = fileSize(source->path(), &error);
    if (!size) {
        kw::logFormat("Error obtaining attributes of file: %s - %s", source->path().c_str(), error.c_str());
        return 0;
    }
    return *size;
}

extern "C" DWORD MyFileReadProc(void* buffer, DWORD length, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSourceFile>(user);
    if (!source) return 0;
    if (source->recalculateBitrate_) source->updateBitrateFromFrameHeader();
    auto file = source->fileHandle();
    const ssize_t got = file ? file->readData(buffer, length) : -1;
    source->willChangeValueForKey("downloadProgress");
    source->didChangeValueForKey("downloadProgress");
    return got > 0 ? DWORD(got) : 0;
}

extern "C" BOOL MyFileSeekProc(QWORD offset, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSourceFile>(user);
    if (!source) return FALSE;
    auto file = source->fileHandle();
    if (!file || !file->seekToFileOffset(offset)) {
        kw::logFormat("Error with seek ----------- to offset: %llu bytes", static_cast<unsigned long long>(offset));
        return FALSE;
    }
    // Until the next frame header is read.
    source->setBitrate(source->averageBitrate());
    return TRUE;
}

extern "C" void __GaplessGetNextSync(HSYNC, DWORD, DWORD, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSourceFile>(user);
    // Once only: a seek past the point may have reported it already.
    if (!source || source->preloadAt_.exchange(-1) < 0) return;
    kw::bass::onMainQueue<KWBassSource>(source, [](const std::shared_ptr<KWBassSource>& source) {
        if (auto delegate = source->delegate()) delegate->sourceIsAboutToFinish(source);
    });
}

extern "C" void __GaplessSourceEndSync(HSYNC, DWORD, DWORD, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSource>(user);
    if (!source) return;
    // The mixer ended: the gapless end of this source only when it played to its own end (a
    // span's position and length are its own).
    if (std::fabs(source->currentPosition() - source->totalLength()) >= 0.1) return;
    if (auto delegate = source->delegate()) delegate->sourceFinishedGapplessPlaying(source);
}
