#!/usr/bin/python3
"""Independent check of sanitised names: reads lines "<name> <hex>" from FILE and decodes
each hex text as strict UTF-8; prints one line per failure and exits 1 when any fails."""
import sys


def main(path):
    failed = 0
    count = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, data = line.split(" ", 1)
            count += 1
            try:
                bytes.fromhex(data).decode("utf-8", errors="strict")
            except UnicodeDecodeError as e:
                failed += 1
                print("FAIL %s: %s" % (name, e))
    print("%d names checked, %d not UTF-8" % (count, failed))
    sys.exit(1 if failed or count == 0 else 0)


if __name__ == "__main__":
    main(sys.argv[1])
