# The engine's player, tools/kwplay: a short playlist made here (three tagged tracks of three
# seconds, FLAC, MP3, FLAC, the first with a cover picture) played with a one-second cross-fade
# into "File Output" in real time (about seven seconds); then tools/kwheard reads the written
# file and tells where each track starts and how long each overlap was, comparing the output
# with independent decodes of the tracks.
section "Clips for the demo (ffmpeg), in $demo"
chord() { # chord FILE ROOT-HZ TITLE
    [ -s "$1" ] || run ffmpeg -nostdin -v error -y -f lavfi \
        -i "aevalsrc=0.2*sin(2*PI*$2*t)+0.15*sin(2*PI*$2*1.25*t)|0.2*sin(2*PI*$2*t)+0.15*sin(2*PI*$2*1.5*t):s=44100:d=3" \
        -metadata title="$3" -metadata artist="KW Demo" -metadata album="Three Chords" "$1"
}
chord "$demo/two.mp3" 294 "Two"
chord "$demo/three.flac" 330 "Three"
if [ ! -s "$demo/one.flac" ]; then
    run ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x3060a0:s=32x32" -frames:v 1 "$demo/cover.png"
    chord "$demo/one-plain.flac" 220 "One"
    run ffmpeg -nostdin -v error -y -i "$demo/one-plain.flac" -i "$demo/cover.png" -map 0 -map 1 -c copy \
        -disposition:v attached_pic -metadata:s:v comment="Cover (front)" "$demo/one.flac"
fi
run ls -l "$demo"/one.flac "$demo"/two.mp3 "$demo"/three.flac

section "Playing a playlist with a cross-fade into a WAV file (tools/kwplay)"
run "$build/tools/kwplay/kwplay" --list-devices
run env KWAUDIO_FILE_OUTPUT="$demo/heard.wav" "$build/tools/kwplay/kwplay" --device "File Output" --crossfade 1 \
    "$demo/one.flac" "$demo/two.mp3" "$demo/three.flac"
section "What the WAV holds, against independent decodes of the tracks (tools/kwheard)"
run "$build/tools/kwheard/kwheard" "$demo/heard.wav" "$demo/one.flac" "$demo/two.mp3" "$demo/three.flac"
shown+=("kwplay cross-fading three tracks into $demo/heard.wav (hear it with kwplay), each found there by kwheard")
