"""Writes the pairing QR text of each case the way the viewer's side reads it:
json.dumps with sorted keys, compact separators and UTF-8 text.

Input (argv[1]): a JSON list of cases, each with code, device_id, host_name, platform,
public_key and the optional lan_url, relay_url, mac, tailnet_url, tailnet_url_v6.
Output: one JSON string per line, the expected QR text of each case."""
import ipaddress
import json
import sys

TAILNET_V4 = ipaddress.ip_network("100.64.0.0/10")
TAILNET_V6 = ipaddress.ip_network("fd7a:115c:a1e0::/48")


def url_host(url):
    for scheme in ("ws://", "wss://"):
        if url.startswith(scheme):
            rest = url[len(scheme):]
            break
    else:
        return None
    for stop in "/?#":
        rest = rest.split(stop, 1)[0]
    rest = rest.rsplit("@", 1)[-1]
    if rest.startswith("["):
        return rest[1:rest.find("]")] if "]" in rest else None
    return rest.split(":", 1)[0]


def is_tailnet_url(url):
    host = url_host(url)
    if host is None:
        return False
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    network = TAILNET_V4 if address.version == 4 else TAILNET_V6
    return address in network


def payload(case):
    obj = {"v": 4, "d": case["device_id"], "n": case["host_name"], "p": case["platform"],
           "k": case["public_key"], "c": case["code"]}
    if case.get("lan_url") is not None:
        obj["l"] = case["lan_url"]
    if case.get("relay_url") is not None:
        obj["r"] = case["relay_url"]
    if case.get("mac"):
        obj["m"] = case["mac"]
    if case.get("tailnet_url") is not None and is_tailnet_url(case["tailnet_url"]):
        obj["t"] = case["tailnet_url"]
    if case.get("tailnet_url_v6") is not None and is_tailnet_url(case["tailnet_url_v6"]):
        obj["t6"] = case["tailnet_url_v6"]
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
out = sys.stdout.buffer
for case in cases:
    out.write(json.dumps(payload(case), ensure_ascii=True).encode("ascii") + b"\n")
