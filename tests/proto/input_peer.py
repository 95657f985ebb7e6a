#!/usr/bin/python3
"""Session input payloads packed by python3-msgpack, for the input decoder tests.

Prints one line per payload: "key <name> <hex> <key_code>,<pressed>,<modifiers>" (or
"error" when the payload must not decode), or "mouse <name> <hex> <x> <y> <ordinal>
<button> <dx> <dy>".
"""
import msgpack


def pack(value, **kw):
    return msgpack.packb(value, use_bin_type=True, **kw).hex()


KINDS = ["Move", "LeftDown", "LeftUp", "LeftDragged", "RightDown", "RightUp", "Scroll"]


def main():
    keys = [
        ("positional", [9, True, 2], "9,1,2"),
        ("named", {"key_code": 126, "pressed": False, "modifiers": 0x0F}, "126,0,15"),
        ("named-reordered", {"modifiers": 4, "key_code": 65535, "pressed": True}, "65535,1,4"),
        ("indices", {2: 255, 0: 300, 1: True}, "300,1,255"),
        ("bytes-keys", {b"key_code": 1, b"pressed": True, b"modifiers": 0}, "1,1,0"),
        ("extra-entry", {"key_code": 7, "pressed": True, "modifiers": 0, "repeat": [{"a": [1, 2]}]}, "7,1,0"),
        ("pressed-int", [9, 1, 2], "error"),
        ("key-code-float", [9.0, True, 2], "error"),
    ]
    for name, value, want in keys:
        print("key", name, pack(value), want)

    mice = [
        ("golden", [512.5, 300, "LeftDown", 0, 0, 0], None),
        ("single-floats", [1.25, -2.5, "Scroll", 3, 0.5, -1.5], {"use_single_float": True}),
        ("named", {"x": 10.0, "y": 20, "event_type": "RightUp", "button": 2,
                   "scroll_delta_x": -0.0, "scroll_delta_y": 1e300}, None),
    ]
    for i, kind in enumerate(KINDS):
        mice.append(("kind-" + kind, {5: 0, 4: 0, 3: 1, 2: kind, 1: 2, 0: 1}, None))
    for name, value, kw in mice:
        fields = value if isinstance(value, list) else None
        if fields is None:
            by = {}
            names = ["x", "y", "event_type", "button", "scroll_delta_x", "scroll_delta_y"]
            for k, v in value.items():
                by[names[k] if isinstance(k, int) else k] = v
            fields = [by[n] for n in names]
        print("mouse", name, pack(value, **(kw or {})), repr(float(fields[0])), repr(float(fields[1])),
              KINDS.index(fields[2]), fields[3], repr(float(fields[4])), repr(float(fields[5])))


if __name__ == "__main__":
    main()
