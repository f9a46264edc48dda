// Track information for kwplay's lines: title, artist, album and the audio format of each local
// file, asked of the metadata service (KWMetaInfo, started on demand) as a player built on this
// back end asks it. The service is asked on a thread of its own, in list order, so that playing
// never waits for it; a file the service cannot read has no information (its name is shown).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KWMetaInfoClient;

namespace kw::play {

struct TrackInfo {
    std::string title, artist, album;
    std::string format;     // "FLAC", "MP3", ...
    double sampleRate = 0;  // Hz; 0 unknown
    double duration = 0;    // seconds; 0 unknown
};

class TrackInfoService {
public:
    // `paths`: one per track, empty for a track that is not a local file.
    explicit TrackInfoService(std::vector<std::string> paths);
    // Ends a request under way (the connection is closed) and waits for the thread.
    ~TrackInfoService();

    // Whether the service has answered for the track (or cannot), and what it said.
    bool answered(size_t index) const;
    std::optional<TrackInfo> info(size_t index) const;

private:
    void run();

    const std::vector<std::string> paths_;
    mutable std::mutex mutex_;
    std::vector<bool> answered_;                   // guarded by mutex_
    std::vector<std::optional<TrackInfo>> infos_;  // guarded by mutex_
    std::shared_ptr<KWMetaInfoClient> client_;     // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "Artist – Title", the title alone, or none when the information has no title.
std::optional<std::string> displayName(const std::optional<TrackInfo>& info);

// "FLAC 44.1 kHz, 3:41", from what is known.
std::string formatSummary(const std::optional<TrackInfo>& info, double length);

}  // namespace kw::play
