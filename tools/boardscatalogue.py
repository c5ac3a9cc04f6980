#!/usr/bin/python3
"""Turns Arduino's boards.txt (Debian's arduino-core-avr) into Dereriv's device profiles.

    boardscatalogue.py [--boards FILE] > Resources/devices.json
    boardscatalogue.py [--boards FILE] --check Resources/devices.json
    boardscatalogue.py [--boards FILE] --bootloaders

The first form prints the catalogue: one profile for each board and each entry of its
processor menu that uploads over a serial port through avrdude. The second compares a
catalogue with the file and names every profile whose part, programmer, speed, touch,
USB ids or maximum size differ, or that either side lacks; its status is 1 then, and 0
when they agree. The third prints, for each profile's name, its bootloader image (a path
under the bootloaders folder beside boards.txt), its clock in Hz, part and speed, as JSON. Only the
standard library: it runs on a bare Debian.
"""

import argparse
import json
import re
import sys

DEFAULT_BOARDS = "/usr/share/arduino/hardware/arduino/avr/boards.txt"
SERIAL_PROTOCOLS = {"arduino", "wiring", "avr109"}
TOUCH = "1200-baud touch"

# The maker's spelling of a board where boards.txt shouts it, and the Mega's two menu
# entries under the names their owners know them by.
BOARD_NAMES = {"uno": "Arduino Uno", "unomini": "Arduino Uno Mini",
               "unowifi": "Arduino Uno WiFi"}
VARIANT_NAMES = {("mega", "atmega2560"): "Arduino Mega 2560",
                 ("mega", "atmega1280"): "Arduino Mega (ATmega1280)"}

# avrdude's part names as Atmel writes them.
CHIPS = {"atmega8": "ATmega8", "atmega168": "ATmega168", "atmega328p": "ATmega328P",
         "atmega1280": "ATmega1280", "atmega2560": "ATmega2560", "atmega32u4": "ATmega32U4"}

# The order of the list: the boards a beginner has most often first, then by chip, and
# the boards with their own USB (the 1200-baud touch) together at the end.
GROUPS = [["atmega328p"], ["atmega168"], ["atmega8"], ["atmega2560", "atmega1280"], ["atmega32u4"]]
FIRST = "Arduino Uno"


def read_boards(path):
    """The board ids in the file's order, and each line's key and value."""
    values = {}
    order = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            values[key] = value
            board = key.split(".", 1)[0]
            if key == board + ".name":
                order.append(board)
    return order, values


def variants(board, values):
    """Each processor-menu entry's id and words, or one variant without a menu."""
    menu = re.compile(re.escape(board) + r"\.menu\.cpu\.([^.]+)$")
    found = [(m.group(1), values[key]) for key in values if (m := menu.match(key))]
    return found or [(None, None)]


def menu_words(words):
    """'ATmega328P (5V, 16 MHz)' -> 'ATmega328P, 5 V, 16 MHz'."""
    words = re.sub(r"\s*\((.*)\)\s*$", r", \1", words)
    words = re.sub(r"(\d)V\b", r"\1 V", words)
    return words.replace("Old Bootloader", "old bootloader")


def usb_ids(prefix, values):
    ids = []
    for n in range(100):
        vid, pid = values.get(f"{prefix}.vid.{n}"), values.get(f"{prefix}.pid.{n}")
        if vid is None or pid is None:
            continue
        ids.append("%04x:%04x" % (int(vid, 16), int(pid, 16)))
    return ids


def lookup(board, menu, values, name):
    """A menu entry's own value, or else its board's."""
    if menu is not None:
        key = f"{board}.menu.cpu.{menu}.{name}"
        if key in values:
            return values[key]
    return values.get(f"{board}.{name}")


def profile(board, menu, words, values):
    """The profile, or None when it does not upload over a serial port through avrdude."""
    def value(name):
        return lookup(board, menu, values, name)

    protocol = value("upload.protocol")
    if value("upload.tool") != "avrdude" or protocol not in SERIAL_PROTOCOLS:
        return None
    name = VARIANT_NAMES.get((board, menu)) or BOARD_NAMES.get(board, values[board + ".name"])
    if menu is not None and (board, menu) not in VARIANT_NAMES:
        name = f"{name} ({menu_words(words)})"
    mcu = value("build.mcu")
    entry = {"name": name, "chip": CHIPS[mcu], "device": mcu, "programmer": protocol,
             "baud": value("upload.speed")}
    if value("upload.use_1200bps_touch") == "true":
        entry["reset"] = TOUCH
    ids = usb_ids(board, values)
    if ids:
        entry["usb"] = ids
    entry["maximum_size"] = int(value("upload.maximum_size"))
    # Not in the catalogue: what the tests need to run the board's own bootloader.
    entry["_bootloader"] = {"file": value("bootloader.file"),
                            "clock": int(value("build.f_cpu").rstrip("L")),
                            "mcu": mcu, "speed": value("upload.speed")}
    return entry


def catalogue(path):
    order, values = read_boards(path)
    entries = []
    for board in order:
        for menu, words in variants(board, values):
            entry = profile(board, menu, words, values)
            if entry is not None:
                entries.append(entry)
    names = [e["name"] for e in entries]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        sys.exit("boardscatalogue: two profiles named " + ", ".join(sorted(duplicates)))
    # Within a group, by name, so that a board's variants stand together.
    entries.sort(key=lambda e: (e["name"] != FIRST, next(i for i, g in enumerate(GROUPS) if e["device"] in g),
                                "reset" in e, e["name"]))
    return entries


def dump(entries):
    """One profile a line or two, as the catalogue has always been laid out."""
    lines = []
    for entry in entries:
        head = {k: v for k, v in entry.items() if k not in ("usb", "_bootloader")}
        text = "    { " + json.dumps(head, ensure_ascii=False)[1:-1]
        if "usb" in entry:
            text += ',\n      "usb": ' + json.dumps(entry["usb"])
        lines.append(text + " }")
    return '{\n  "devices": [\n' + ",\n".join(lines) + "\n  ]\n}\n"


CHECKED = ["device", "programmer", "baud", "reset", "usb", "maximum_size"]


def check(entries, shipped_path):
    with open(shipped_path, encoding="utf-8") as shipped_file:
        shipped = {e.get("name"): e for e in json.load(shipped_file)["devices"]}
    faults = []
    for entry in entries:
        theirs = shipped.pop(entry["name"], None)
        if theirs is None:
            faults.append(f"{entry['name']}: in boards.txt, not in the catalogue")
            continue
        for member in CHECKED:
            want, have = entry.get(member), theirs.get(member)
            if member == "baud":  # the catalogue takes a speed as text or as a number
                want, have = str(want), str(have)
            if want != have:
                faults.append(f"{entry['name']}: \"{member}\" is {json.dumps(have)}, "
                              f"boards.txt says {json.dumps(want)}")
    faults += [f"{name}: in the catalogue, not in boards.txt" for name in shipped]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--boards", default=DEFAULT_BOARDS)
    parser.add_argument("--check", metavar="CATALOGUE")
    parser.add_argument("--bootloaders", action="store_true")
    args = parser.parse_args()
    entries = catalogue(args.boards)
    if args.check:
        return check(entries, args.check)
    if args.bootloaders:
        json.dump({e["name"]: e["_bootloader"] for e in entries}, sys.stdout,
                  ensure_ascii=False, indent=1)
        return 0
    sys.stdout.write(dump(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
