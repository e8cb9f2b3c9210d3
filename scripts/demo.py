"""The main job on a capture file: list its records."""
import sys

from _zelvorin_native import NativePcapReader


def main(path):
    reader = NativePcapReader(path)
    with reader:
        print(f"{path}: link type {reader.link_type}")
        print(f"{'#':>5}  {'timestamp':>17}  {'caplen':>6}  {'wirelen':>7}  link")
        for i, (ts, _data, caplen, wirelen, link_type) in enumerate(reader):
            print(f"{i:>5}  {ts:17.6f}  {caplen:>6}  {wirelen:>7}  {link_type}")


if __name__ == "__main__":
    main(sys.argv[1])
