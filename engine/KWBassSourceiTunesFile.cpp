/*
 * Forwards each way of making this source to the file source's shared templates, for playing or
 * for tags, and releases the source on destruction.
 */
#include "engine/KWBassSourceiTunesFile.h"

// Runs before the base destructors, while virtual calls still reach this class.
KWBassSourceiTunesFile::~KWBassSourceiTunesFile() { releaseSource(); }

std::shared_ptr<KWBassSourceiTunesFile> KWBassSourceiTunesFile::initWithURL(const kw::URLRef& url, bool loadInMemory,
                                                                            bool gapless) {
    return makeWithURL<KWBassSourceiTunesFile>(url, loadInMemory, gapless);
}

std::shared_ptr<KWBassSourceiTunesFile> KWBassSourceiTunesFile::initWithURL(const kw::URLRef& url, bool loadInMemory) {
    // Leaving the argument out means gapless is off.
    return makeWithURL<KWBassSourceiTunesFile>(url, loadInMemory, false);
}

std::shared_ptr<KWBassSourceiTunesFile> KWBassSourceiTunesFile::initForTagsWithURL(const kw::URLRef& url) {
    return makeForTags<KWBassSourceiTunesFile>(url);
}
