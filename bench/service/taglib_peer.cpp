// The peer kwmeta is timed against: a program that reads each file named on its command line
// through TagLib's FileRef (every tag field and the audio properties) and prints one line per
// file, as kwmeta does.
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        TagLib::FileRef file(argv[i], true, TagLib::AudioProperties::Average);
        if (file.isNull() || !file.tag()) {
            std::printf("%s\terror\n", argv[i]);
            status = 1;
            continue;
        }
        std::string line = argv[i];
        if (const TagLib::AudioProperties* audio = file.audioProperties())
            line += "\t" + std::to_string(audio->lengthInMilliseconds()) + "\t" + std::to_string(audio->bitrate()) +
                    "\t" + std::to_string(audio->sampleRate()) + "\t" + std::to_string(audio->channels());
        const TagLib::PropertyMap properties = file.file()->properties();
        for (const auto& [key, values] : properties)
            line += "\t" + key.to8Bit(true) + "=" + values.toString(";").to8Bit(true);
        std::puts(line.c_str());
    }
    return status;
}
