#!/usr/bin/python3
"""An independent mDNS browser (python3-zeroconf) on one IPv4 interface address.

usage: mdns_browse.py ADDRESS SERVICE_TYPE [--connect]

Prints one line per event, flushed:
  ready
  added <name> addresses=<a,b> port=<p> txt=<k=v,k=v> server=<host>   (after resolving)
  updated <name> addresses=<a,b> port=<p> txt=<k=v,k=v> server=<host>
  removed <name>
  a-added <host> <ip>      an address record arrived
  a-removed <host> <ip>    an address record was withdrawn (goodbye) or expired
  connected <ip>:<port>    (--connect) a TCP connection to the resolved address succeeded
  connect-failed <ip>:<port> <error>
Runs until killed."""
import socket
import sys
import threading

from zeroconf import (IPVersion, RecordUpdateListener, ServiceBrowser, ServiceStateChange,
                      Zeroconf)
from zeroconf import DNSAddress

address, service_type = sys.argv[1], sys.argv[2]
connect = "--connect" in sys.argv[3:]
lock = threading.Lock()


def say(line):
    with lock:
        print(line, flush=True)


class AddressWatch(RecordUpdateListener):
    def async_update_records(self, zc, now, records):
        for new, old in records:
            if not isinstance(new, DNSAddress) or len(new.address) != 4:
                continue
            ip = socket.inet_ntoa(new.address)
            if new.is_expired(now):
                if old is not None:
                    say(f"a-removed {new.name} {ip}")
            elif old is None:
                say(f"a-added {new.name} {ip}")

    def async_update_records_complete(self):
        pass


def describe(zc, name):
    info = zc.get_service_info(service_type, name, timeout=3000)
    if info is None:
        return None, "unresolved"
    txt = ",".join(
        f"{k.decode()}={'' if v is None else v.decode()}" for k, v in sorted(info.properties.items()))
    addresses = ",".join(info.parsed_addresses())
    return info, f"addresses={addresses} port={info.port} txt={txt} server={info.server}"


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        say(f"removed {name}")
        return
    word = "added" if state_change is ServiceStateChange.Added else "updated"
    info, text = describe(zeroconf, name)
    say(f"{word} {name} {text}")
    if connect and info is not None:
        for ip in info.parsed_addresses():
            try:
                with socket.create_connection((ip, info.port), timeout=3):
                    say(f"connected {ip}:{info.port}")
            except OSError as e:
                say(f"connect-failed {ip}:{info.port} {e}")


zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
zc.add_listener(AddressWatch(), None)
browser = ServiceBrowser(zc, service_type, handlers=[on_change])
say("ready")
threading.Event().wait()
