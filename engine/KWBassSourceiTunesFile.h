// A file source that also carries the host's persistent id of the track in its library. The
// engine never makes one; a host may.
#pragma once

#include "engine/KWBassSourceFile.h"

#include <string>

class KWBassSourceiTunesFile final : public KWBassSourceFile {
public:
    static std::shared_ptr<KWBassSourceiTunesFile> initWithURL(const kw::URLRef& url, bool loadInMemory, bool gapless);
    static std::shared_ptr<KWBassSourceiTunesFile> initWithURL(const kw::URLRef& url, bool loadInMemory);
    static std::shared_ptr<KWBassSourceiTunesFile> initForTagsWithURL(const kw::URLRef& url);
    ~KWBassSourceiTunesFile() override;

    const std::string& persistentId() const { return persistentId_; }
    void setPersistentId(std::string id) { setValue("persistentId", persistentId_, std::move(id)); }

    std::string className() const override { return "KWBassSourceiTunesFile"; }

private:
    friend class KWBassSourceFile;
    explicit KWBassSourceiTunesFile(kw::URLRef url) : KWBassSourceFile(std::move(url)) {}

    std::string persistentId_;
};
