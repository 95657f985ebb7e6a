#!/usr/bin/python3
"""Independent checks of the host's media output, with tools that share no code with it.

  media_check.py aac --asc HEX --units FILE --workdir DIR

    FILE holds raw AAC access units, each as a 4-byte big-endian length and its bytes.
    The AudioSpecificConfig (HEX) gives the object type, sampling-frequency index and
    channel configuration; each unit gets an ADTS header built from them, faad decodes the
    stream to 16-bit WAV and ffprobe reads it. Prints one JSON object: codec, profile,
    sample_rate, channels (ffprobe), decoded_frames, frequency_hz (first channel, by
    upward zero crossings), peak (largest 16-bit magnitude), both measured away from the
    encoder's start-up and the stream's end.

Every external tool runs under `timeout`.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import wave

RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


def parse_asc(asc):
    if len(asc) < 2:
        raise ValueError("an AudioSpecificConfig has at least 2 bytes")
    bits = (asc[0] << 8) | asc[1]
    object_type = bits >> 11
    freq_index = (bits >> 7) & 0xF
    channel_config = (bits >> 3) & 0xF
    if object_type == 0 or object_type > 4 or freq_index >= len(RATES) or channel_config == 0:
        raise ValueError("unsupported AudioSpecificConfig %s" % asc.hex())
    return object_type, freq_index, channel_config


def adts_header(object_type, freq_index, channel_config, payload_len):
    length = payload_len + 7
    if length >= 1 << 13:
        raise ValueError("access unit too long for ADTS")
    profile = object_type - 1
    return bytes([
        0xFF,
        0xF1,  # MPEG-4, layer 0, no CRC
        (profile << 6) | (freq_index << 2) | (channel_config >> 2),
        ((channel_config & 3) << 6) | (length >> 11),
        (length >> 3) & 0xFF,
        ((length & 7) << 5) | 0x1F,
        0xFC,  # buffer fullness 0x7FF (variable), one raw data block
    ])


def read_units(path):
    units = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i < len(data):
        (n,) = struct.unpack(">I", data[i:i + 4])
        units.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return units


def run(cmd):
    return subprocess.run(["timeout", "30"] + cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)


def measure(samples, rate):
    """Frequency by upward zero crossings (interpolated) and the peak magnitude."""
    crossings = []
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 2:
        return 0.0, max((abs(s) for s in samples), default=0)
    frequency = (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])
    return frequency, max(abs(s) for s in samples)


def check_aac(args):
    asc = bytes.fromhex(args.asc)
    object_type, freq_index, channel_config = parse_asc(asc)
    units = read_units(args.units)
    adts = os.path.join(args.workdir, "stream.aac")
    with open(adts, "wb") as f:
        for u in units:
            f.write(adts_header(object_type, freq_index, channel_config, len(u)))
            f.write(u)

    wav = os.path.join(args.workdir, "decoded.wav")
    # -g: no gapless trimming, so every access unit (the encoder's priming one included)
    # decodes to its 1024 frames and the length counts units.
    run(["faad", "-q", "-g", "-o", wav, adts])
    with wave.open(wav, "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        if w.getsampwidth() != 2:
            raise ValueError("faad wrote %d-byte samples" % w.getsampwidth())
        frames = w.getnframes()
        raw = w.readframes(frames)
    first = list(struct.unpack("<%dh" % (frames * channels), raw))[::channels]
    # Leave out the encoder's start-up (two units) and the last unit.
    steady = first[2048:max(2048, len(first) - 1024)]
    frequency, peak = measure(steady, rate)

    probe = json.loads(run(["ffprobe", "-v", "error", "-show_streams", "-select_streams", "a:0", "-of", "json",
                            adts]).stdout)
    stream = probe["streams"][0]
    print(json.dumps({
        "codec": stream.get("codec_name", ""),
        "profile": stream.get("profile", ""),
        "sample_rate": int(stream.get("sample_rate", 0)),
        "channels": int(stream.get("channels", 0)),
        "decoded_frames": frames,
        "decoded_rate": rate,
        "frequency_hz": frequency,
        "peak": peak,
    }))
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    aac = sub.add_parser("aac")
    aac.add_argument("--asc", required=True)
    aac.add_argument("--units", required=True)
    aac.add_argument("--workdir", required=True)
    args = parser.parse_args()
    try:
        if args.command == "aac":
            return check_aac(args)
    except (ValueError, subprocess.CalledProcessError, OSError, KeyError, IndexError) as e:
        detail = getattr(e, "stderr", b"") or b""
        print("media_check: %s %s" % (e, detail.decode(errors="replace")), file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
