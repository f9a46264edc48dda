# The engine's player, tools/kwplay: a short generated playlist (three tracks of three seconds,
# FLAC, MP3, FLAC) played with a one-second cross-fade into "File Output" (in real time: about
# seven seconds); then tools/kwheard reads the written file and tells where each track starts
# and how long each overlap was, comparing the output with independent decodes of the tracks.
section "Playing a playlist with a cross-fade (tools/kwplay), and what was heard (tools/kwheard)"
demo="$(cd "$build" && pwd)/demo-kwplay"
mkdir -p "$demo"
chord() { # chord FILE ROOT-HZ
    [ -s "$1" ] || ffmpeg -nostdin -v error -y -f lavfi \
        -i "aevalsrc=0.2*sin(2*PI*$2*t)+0.15*sin(2*PI*$2*1.25*t)|0.2*sin(2*PI*$2*t)+0.15*sin(2*PI*$2*1.5*t):s=44100:d=3" "$1"
}
chord "$demo/one.flac" 220
chord "$demo/two.mp3" 294
chord "$demo/three.flac" 330
export KWAUDIO_FILE_OUTPUT="$demo/heard.wav"
"$build/tools/kwplay/kwplay" --list-devices
"$build/tools/kwplay/kwplay" --device "File Output" --crossfade 1 \
    "$demo/one.flac" "$demo/two.mp3" "$demo/three.flac" 2>/dev/null | sed "s|file://$demo/||g; s|$demo/||g"
unset KWAUDIO_FILE_OUTPUT
"$build/tools/kwheard/kwheard" "$demo/heard.wav" "$demo/one.flac" "$demo/two.mp3" "$demo/three.flac" | sed "s|$demo/||g"
