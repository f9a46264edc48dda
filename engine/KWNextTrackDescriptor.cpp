/*
 * Builds a filled descriptor in one call: the private constructor makes an empty one and each
 * argument goes through its setter unchecked, so a null url or userObject is stored as it is.
 */
#include "engine/KWNextTrackDescriptor.h"

std::shared_ptr<KWNextTrackDescriptor> KWNextTrackDescriptor::initWithURL(const kw::URLRef& url, float startPosition,
                                                                          float partialLength,
                                                                          const kw::ObjectRef& userObject) {
    std::shared_ptr<KWNextTrackDescriptor> descriptor(new KWNextTrackDescriptor());
    descriptor->setUrl(url);
    descriptor->setStartPosition(startPosition);
    descriptor->setPartialLength(partialLength);
    descriptor->setUserObject(userObject);
    return descriptor;
}
