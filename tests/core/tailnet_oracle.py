"""Judges address texts with Python's ipaddress: one line out per line in, "<valid> <tailnet>".

valid: 1 when the text is a literal IPv4 or IPv6 address without a zone suffix.
tailnet: 1 when it lies in 100.64.0.0/10 or fd7a:115c:a1e0::/48 (an IPv4-mapped IPv6
address is IPv6 and so in neither).
"""
import ipaddress
import sys

RANGES = [ipaddress.ip_network("100.64.0.0/10"), ipaddress.ip_network("fd7a:115c:a1e0::/48")]

for line in sys.stdin:
    text = line.rstrip("\n")
    try:
        if "%" in text:
            raise ValueError("zone")
        address = ipaddress.ip_address(text)
    except ValueError:
        print("0 0")
        continue
    tailnet = any(address.version == net.version and address in net for net in RANGES)
    print("1 %d" % tailnet)
