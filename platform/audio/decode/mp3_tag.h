// The encoder's note in the first frame of an MP3 file: the frame count of the Xing or Info
// frame and, after it, the encoder delay and padding of the LAME extension. Demuxers drop those
// samples as they decode; a length taken from the frame count alone must drop them too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::audio {

class ByteSource;

// The bytes an ID3v2 tag at the start takes (with its header and footer), 0 without one; from
// the file's first 10 bytes.
int64_t id3v2Size(const uint8_t* head, size_t size);
// Encoder delay plus padding, in samples, from the LAME extension of the Xing or Info frame
// that starts `data`; -1 where the frame carries none.
int64_t mp3EncoderTrim(const uint8_t* data, size_t size);
// The same, read from the start of a file: its reader is moved.
int64_t mp3EncoderTrim(ByteSource& file);

}  // namespace kw::audio
