// The component registry and the making and disposing of units.
#include <algorithm>
#include <mutex>
#include <new>

#include "platform/audiotoolbox/internal/Records.h"

using namespace kw::audiotoolbox;

namespace {

// Keeps the process-wide list of components and makes units from them. Registering appends a
// record, a search hands out a pointer to it, and AudioComponentInstanceNew runs the record's
// factory to get the kernel that decides how many buses the unit has. Adding and searching hold
// the registry's mutex; the remaining calls work from the component or unit pointer alone.
struct Registry {
    std::mutex mutex;
    // Growing the vector moves the owning pointers but not the records, so an AudioComponent
    // already handed out stays valid.
    std::vector<std::unique_ptr<AudioComponentRecord>> components;

    AudioComponentRecord* add(const AudioComponentDescription& description, const char* name, UInt32 version,
                              AudioUnitKernelFactory factory) {
        auto record = std::make_unique<AudioComponentRecord>();
        record->description = description;
        // The mask has meaning only in a search, so a stored description carries 0 whatever the
        // caller passed.
        record->description.componentFlagsMask = 0;
        record->name = name ? name : "";
        record->version = version;
        record->factory = std::move(factory);
        // The record is complete before the lock is taken. Reading back() must stay under the same
        // lock, or another thread's new component could be returned instead.
        std::lock_guard lock(mutex);
        components.push_back(std::move(record));
        return components.back().get();
    }
};

// Components live as long as the process: units keep pointers to theirs.
Registry& registry() {
    // A static local is initialised once even when threads race to it, and the converter is added
    // before anyone can see the registry, which keeps it first in every search.
    static Registry* shared = [] {
        auto* r = new Registry;
        AudioComponentDescription converter{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter,
                                            kAudioUnitManufacturer_Apple, 0, 0};
        r->add(converter, "Format Converter", 0x10000, makeFormatConverter);
        return r;
    }();
    return *shared;
}

bool matches(const AudioComponentDescription& have, const AudioComponentDescription& want) {
    if (want.componentType && want.componentType != have.componentType) return false;
    if (want.componentSubType && want.componentSubType != have.componentSubType) return false;
    if (want.componentManufacturer && want.componentManufacturer != have.componentManufacturer) return false;
    // Only bits in the wanted mask count, so a mask of 0 accepts all flags. With mask 1 and wanted
    // flags 0, a component whose flags are 1 is refused even when it is named in full.
    if ((have.componentFlags & want.componentFlagsMask) != (want.componentFlags & want.componentFlagsMask))
        return false;
    bool named = want.componentType && want.componentSubType && want.componentManufacturer;
    return named || !(have.componentFlags & kAudioComponentFlag_Unsearchable);
}

}  // namespace

AudioComponent AudioComponentRegister(const AudioComponentDescription* inDesc, const char* inName, UInt32 inVersion,
                                      AudioUnitKernelFactory inFactory) {
    if (!inDesc || !inFactory) return nullptr;
    return registry().add(*inDesc, inName, inVersion, std::move(inFactory));
}

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
    if (!inDesc) return nullptr;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.components.begin();
    if (inComponent) {
        // The pointer is compared, not followed, so one that is not registered ends the search
        // with null. Stepping past the match lets a caller loop on the last result until it gets
        // null.
        it = std::find_if(r.components.begin(), r.components.end(),
                          [&](const auto& c) { return c.get() == inComponent; });
        if (it == r.components.end()) return nullptr;
        ++it;
    }
    for (; it != r.components.end(); ++it)
        if (matches((*it)->description, *inDesc)) return it->get();
    return nullptr;
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc) {
    if (!inComponent || !outDesc) return kAudio_ParamError;
    *outDesc = inComponent->description;
    return noErr;
}

const char* AudioComponentGetName(AudioComponent inComponent) { return inComponent ? inComponent->name.c_str() : ""; }

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (!inComponent || !outInstance) return kAudio_ParamError;
    *outInstance = nullptr;
    try {
        // The unique_ptr owns the unit until release(), so an early return or a failed allocation
        // frees it and leaves the caller's pointer null.
        auto unit = std::make_unique<AudioUnitRecord>();
        unit->component = inComponent;
        unit->kernel = inComponent->factory();
        if (!unit->kernel) return kAudioUnitErr_FailedInitialization;
        unit->inputs.resize(unit->kernel->inputBusCount());
        unit->outputs.resize(unit->kernel->outputBusCount());
        for (auto& in : unit->inputs) in.format = defaultFormat();
        for (auto& out : unit->outputs) out.format = defaultFormat();
        // One slot per input bus is made now, since rendering may not allocate.
        unit->pulled.assign(unit->inputs.size(), nullptr);
        *outInstance = unit.release();
        return noErr;
    } catch (const std::bad_alloc&) {
        return kAudioUnitErr_FailedInitialization;
    }
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
    if (!inInstance) return kAudio_ParamError;
    // The status is not looked at: the unit is deleted whatever this returns.
    AudioUnitUninitialize(inInstance);
    delete inInstance;
    return noErr;
}

AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance) {
    return inInstance ? inInstance->component : nullptr;
}
