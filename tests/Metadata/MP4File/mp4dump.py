"""Prints the tags of an MPEG-4 file as JSON, as mutagen reads them (usage: mp4dump.py FILE).

Texts as lists of strings, pairs as lists, cover art as {format, hex}, free-form values as
{type, text}; "raw_genre" is the numeric genre atom's value when the file has one.
"""
import json
import struct
import sys

from mutagen.mp4 import MP4, Atoms, MP4Cover, MP4FreeForm

path = sys.argv[1]
m = MP4(path)
out = {}
for key, values in (m.tags or {}).items():
    if key == "covr":
        out[key] = [{"format": int(v.imageformat), "hex": bytes(v).hex()} for v in values]
    elif key.startswith("----"):
        out[key] = [{"type": int(v.dataformat), "text": bytes(v).decode("utf-8", "replace")} for v in values]
    elif key in ("trkn", "disk"):
        out[key] = [list(v) for v in values]
    elif key == "cpil":
        out[key] = bool(values)
    else:
        out[key] = list(values)
with open(path, "rb") as f:
    atoms = Atoms(f)
    try:
        gnre = atoms.path(b"moov", b"udta", b"meta", b"ilst", b"gnre")[-1]
        f.seek(gnre.offset + 8 + 16)
        out["raw_genre"] = struct.unpack(">H", f.read(2))[0]
    except KeyError:
        pass
print(json.dumps(out))
