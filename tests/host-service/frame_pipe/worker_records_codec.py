#!/usr/bin/python3
"""An independent codec of the worker pipe records, written from their layouts with struct.

Reads a JSON document {"frames": [...], "controls": [...]} on standard input; each item
carries the record's fields and "hex", the bytes the host produced for it. Prints, for
each item, {"hex": <this codec's encoding of the fields>, "decoded": <this codec's reading
of the host's bytes>} (or {"error": ...} when the host's bytes do not read).
"""
import json
import struct
import sys

FRAME = struct.Struct("<IIIIQIIIIQBIiiBQ64s")
CONTROL = struct.Struct("<IIIII64sBQ")
assert FRAME.size == 134 and CONTROL.size == 93
FRAME_MAGIC = int.from_bytes(b"KLF6", "big")
CONTROL_MAGIC = int.from_bytes(b"KLC5", "big")
MAX_PAYLOAD = 32 * 1024 * 1024


def name_bytes(text):
    raw = (text or "").encode("utf-8")
    return raw if len(raw) <= 64 else b""  # a longer name is left out whole


def field_text(raw):
    return raw.split(b"\0", 1)[0]


def encode_frame(f):
    return FRAME.pack(FRAME_MAGIC, f["flags"], f["width"], f["height"], f["timestamp_us"], f["config_len"],
                      f["data_len"], f["extent_width"], f["extent_height"], f["pixel_rate_limit"],
                      f["encoder_backend"], f["frame_age_us"], f["cursor_x"], f["cursor_y"], f["cursor_present"],
                      f["display_pick_tag"], name_bytes(f.get("device_name")))


def decode_frame(raw):
    if len(raw) < FRAME.size:
        return {"error": "truncated"}
    (magic, flags, width, height, ts, config_len, data_len, ew, eh, rate, backend, age, cx, cy, present, tag,
     name) = FRAME.unpack_from(raw)
    if magic != FRAME_MAGIC:
        return {"error": "magic"}
    if flags > 3:
        return {"error": "flags"}
    if config_len > MAX_PAYLOAD or data_len > MAX_PAYLOAD:
        return {"error": "length"}
    text = field_text(name)
    try:
        device = text.decode("utf-8") if text else None
    except UnicodeDecodeError:
        return {"error": "utf-8"}
    return {"flags": flags, "width": width, "height": height, "timestamp_us": ts, "config_len": config_len,
            "data_len": data_len, "extent_width": ew, "extent_height": eh, "pixel_rate_limit": rate,
            "encoder_backend": backend, "frame_age_us": age, "cursor_x": cx, "cursor_y": cy,
            "cursor_present": present, "display_pick_tag": tag, "device_name": device}


def encode_control(c):
    flags = 0
    pick = b""
    codec = 0
    if c.get("reset_config"):
        flags |= 0x01
    if c.get("force_keyframe"):
        flags |= 0x02
    if c.get("capture") is not None:
        flags |= 0x04 | (0x08 if c["capture"] else 0)
    if c.get("hide_cursor") is not None:
        flags |= 0x20 | (0x40 if c["hide_cursor"] else 0)
    if c.get("display_pick") is not None and len(c["display_pick"].encode("utf-8")) <= 64:
        flags |= 0x10
        pick = c["display_pick"].encode("utf-8")
    if c.get("codec"):
        flags |= 0x80
        codec = c["codec"]
    return CONTROL.pack(CONTROL_MAGIC, flags, c["target_fps"], c["target_bitrate"], c["gop_frames"], pick, codec,
                        c["pick_generation"])


def decode_control(raw):
    if len(raw) < CONTROL.size:
        return {"error": "truncated"}
    magic, flags, fps, bitrate, gop, pick, codec, generation = CONTROL.unpack_from(raw)
    if magic != CONTROL_MAGIC:
        return {"error": "magic"}
    if flags >= 0x100:
        return {"error": "flags"}
    text = field_text(pick).decode("utf-8", "replace") if flags & 0x10 else ""
    return {"reset_config": bool(flags & 0x01), "force_keyframe": bool(flags & 0x02), "target_fps": fps,
            "target_bitrate": bitrate, "gop_frames": gop,
            "capture": bool(flags & 0x08) if flags & 0x04 else None,
            "hide_cursor": bool(flags & 0x40) if flags & 0x20 else None,
            "display_pick": text or None,
            "codec": codec if (flags & 0x80) and codec else None,
            "pick_generation": generation}


def main():
    doc = json.load(sys.stdin)
    out = {
        "frames": [{"hex": encode_frame(f).hex(), "decoded": decode_frame(bytes.fromhex(f["hex"]))}
                   for f in doc["frames"]],
        "controls": [{"hex": encode_control(c).hex(), "decoded": decode_control(bytes.fromhex(c["hex"]))}
                     for c in doc["controls"]],
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
