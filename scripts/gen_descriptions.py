#!/usr/bin/env python3
"""Generates the description resources of the fluid container ("Ovolume")
and of the emitter tag ("Tvolume") from their parameter tables.

The input is a Markdown document that holds, under a heading, the parameter
tables of one node type: rows of the form

    | 1033 | `OVOLUME_SIZE` | Vector | (400, 400, 400) | ... |

grouped by a line that ends with a colon ("Domain and grid:"), and optionally
a paragraph "Stored without a reader: 1032 `OVOLUME_RESERVED_1032` (Bool,
false); ..." listing further parameters. For each node type two files are
written into res/description/:

    <Name>.json   the description in the host layer's resource format
                  (groups and parameters with id, type, name, group, and
                  where they apply the values a parameter is held to, "min"
                  and "max", a choice's values with their labels,
                  "cycle", and the types the value had in scenes of older
                  versions, "old_types")
    <Name>.h      the parameter ids as C++ constants

Usage:
    scripts/gen_descriptions.py TABLES.md --heading "Container parameters and defaults" \
        --name Ovolume --first-group 1500
    scripts/gen_descriptions.py TABLES.md --heading "Emitter tag" --name Tvolume \
        --first-group 1500 --single-group "Emitter"

Parameters that the container's attribute-manager logic (hiding, enabling,
the cache information and the buttons) uses but the parameter tables leave
out are added from EXTRAS below, each into the group of its role. The
choice lists and ranges come from CHOICES, CHANNEL_CHOICES and RANGES below
(the labels are the resource's own; the values are the ones the readers
take), the older types from OLD_TYPES.

Both generated files are committed; the build does not run this script.
"""

import argparse
import json
import os
import re
import sys

# Parameter kinds of the tables -> description type of the resource format.
TYPES = [
    (re.compile(r"^bool$", re.I), "bool"),
    (re.compile(r"^int32( (channel )?choice)?$", re.I), "int32"),
    (re.compile(r"^float$", re.I), "float"),
    (re.compile(r"^vector$", re.I), "vector"),
    (re.compile(r"^time$", re.I), "time"),
    (re.compile(r"^string$", re.I), "string"),
    (re.compile(r"^filename$", re.I), "filename"),
    (re.compile(r"^link$", re.I), "link"),
    (re.compile(r"^gradient$", re.I), "gradient"),
    (re.compile(r"^in/exclude list\b", re.I), "inexclude"),
    (re.compile(r"^biased spline$", re.I), "custom:1025069"),
    (re.compile(r"^cache list\b", re.I), "custom:1024587"),
]

# Per description: (id, identifier, type, title of the group it joins).
# Information texts and flags the container computes when they are shown,
# its two buttons, the autosave's mark, and settings the enabling rules
# switch that no reader uses (kept under reserved names).
EXTRAS = {
    "Ovolume": [
        (1225, "OVOLUME_CACHE_INFO", "string", "Bookkeeping and cache"),
        (1226, "OVOLUME_CACHE_INFO_TIME", "string", "Bookkeeping and cache"),
        (1227, "OVOLUME_CACHE_INFO_FRAME", "string", "Bookkeeping and cache"),
        (1228, "OVOLUME_CACHE_INFO_VELOCITY", "bool", "Bookkeeping and cache"),
        (1298, "OVOLUME_CACHE_INFO_1298", "bool", "Bookkeeping and cache"),
        (1229, "OVOLUME_CACHE_INFO_DENSITY", "bool", "Bookkeeping and cache"),
        (1230, "OVOLUME_CACHE_INFO_TEMPERATURE", "bool", "Bookkeeping and cache"),
        (1231, "OVOLUME_CACHE_INFO_FUEL", "bool", "Bookkeeping and cache"),
        (1232, "OVOLUME_CACHE_INFO_BURN", "bool", "Bookkeeping and cache"),
        (1257, "OVOLUME_CACHE_INFO_1257", "string", "Bookkeeping and cache"),
        # Set only in the autosave a run writes, on the container whose run
        # wrote it: the file is known by it as that run's, whatever its name.
        (1431, "OVOLUME_AUTOSAVE_MARK", "bool", "Bookkeeping and cache"),
        (1139, "OVOLUME_DISPLAY_RANGE_FROM_FRAME", "button", "Viewport display"),
        (1340, "OVOLUME_RESERVED_1340", "float", "Viewport display"),
        (1341, "OVOLUME_RESERVED_1341", "float", "Viewport display"),
        (1351, "OVOLUME_RESERVED_1351", "bool", "Viewport display"),
        (1017, "OVOLUME_RESERVED_1017", "float", "Smoke rendering"),
        (1154, "OVOLUME_RESERVED_1154", "float", "Smoke rendering"),
        (1155, "OVOLUME_RESERVED_1155", "float", "Smoke rendering"),
        (1156, "OVOLUME_RESERVED_1156", "float", "Smoke rendering"),
        (1157, "OVOLUME_RESERVED_1157", "float", "Smoke rendering"),
        (1158, "OVOLUME_RESERVED_1158", "float", "Smoke rendering"),
        (1333, "OVOLUME_RESERVED_1333", "float", "Smoke rendering"),
        (1378, "OVOLUME_RESERVED_1378", "float", "Smoke rendering"),
        (1265, "OVOLUME_BLACKBODY_GROUP", "group", "Fire rendering"),
        (1293, "OVOLUME_BLACKBODY_TO_GRADIENT", "button", "Fire rendering"),
        (1334, "OVOLUME_RESERVED_1334", "float", "Fire rendering"),
        (1391, "OVOLUME_RESERVED_1391", "float", "Fire rendering"),
        (1138, "OVOLUME_RESERVED_1138", "bool", "Render sampling and illumination"),
        (1065, "OVOLUME_RESERVED_1065", "float", "Render sampling and illumination"),
        (1066, "OVOLUME_RESERVED_1066", "float", "Render sampling and illumination"),
    ],
}

# The channels a channel choice offers (the value 1185, none, first: the
# default of every optional channel).
CHANNEL_CHOICES = [
    (1185, "none"), (1097, "density"), (1098, "temperature"), (1099, "fuel"), (1100, "burn"),
    (1144, "solid"), (1314, "divergence"), (1327, "texture.u"), (1328, "texture.v"), (1329, "texture.w"),
    (1404, "velocity.u"), (1405, "velocity.v"), (1406, "velocity.w"),
]

# Per description: the choice lists of the other choices, as (value, label),
# and extra values a channel choice takes.
CHOICES = {
    "Ovolume": {
        1250: [(1251, "the document's preview range"), (1252, "the document's first to last frame"),
               (1253, "custom: 1117 to 1217")],
        1423: [(1426, "trilinear"), (1425, "monotone cubic"), (1430, "linear over the non-empty samples")],
        1424: [(1426, "trilinear"), (1425, "monotone cubic"), (1430, "linear over the non-empty samples")],
        1372: [(1373, "linear: less 1375 a frame"), (1374, "exponential: the share 1040 a frame")],
        1335: [(1336, "the box only"), (1345, "slices through the volume"), (1338, "one slice, at 1088")],
        1416: [(1417, "channel 1089 through the display gradient 1090"),
               (1418, "the fire channel 1162 through the fire curve and colours"),
               (1419, "the smoke channel 1186 through the smoke curve and colours")],
        1087: [(1348, "the slice alone"), (1092, "the slice over the volume")],
        1178: [(1179, "the gradient 1037"), (1180, "blackbody: 1234 to 1127 Kelvin")],
        1207: [(1208, "trilinear"), (1209, "cubic B-spline"), (1210, "monotone cubic")],
        1280: [(1281, "a light grid, trilinear"), (1282, "a light grid, cubic B-spline"),
               (1284, "a shadow ray per sample"), (1355, "none: unlit")],
    },
    "Tvolume": {
        1039: [(1042, "add, weighted by the sub-step"), (1043, "raise the channel to at least the value")],
        1040: [(1042, "add, weighted by the sub-step"), (1043, "raise the channel to at least the value")],
        1041: [(1042, "add, weighted by the sub-step"), (1043, "raise the channel to at least the value")],
        1066: [(1042, "add, weighted by the sub-step"), (1043, "raise the channel to at least the value")],
        1059: [(1060, "none"), (1064, "material channel 0 (colour)"), (1061, "material channel 1 (luminance)"),
               (1062, "material channel 2 (transparency)"), (1063, "material channel 7 (alpha)")],
        1050: [(1052, "none"), (1053, "age"), (1054, "velocity"), (1055, "mass"), (1056, "size")],
    },
}
EXTRA_CHANNEL_CHOICES = {"Ovolume": {1089: [(1096, "velocity (the range button only)")]}}

# Per description: the values a parameter is held to when it is read
# (min, max; None where one side is open).
RANGES = {
    "Ovolume": {
        1262: (0, 1), 1366: (0, 1),
        # A dissipation of 1 is one the container writes itself (a half-life
        # of 0 gives it, as do old scenes' conversions); the simulation holds
        # it below 1 when it reads it.
        1013: (0, 1), 1015: (0, 1), 1040: (0, 1),
        1146: (0, None), 1356: (0, None), 1357: (0, None), 1012: (0, None), 1005: (0, None),
        1132: (0, None), 1004: (0, None), 1206: (0, None), 1010: (0, None), 1011: (0, None),
        1014: (0, None), 1244: (0, None), 1375: (0, None), 1204: (0, None), 1181: (0, None),
        1088: (-1, 1), 1241: (0.001, 1), 1397: (0.001, 1), 1367: (0.001, None), 1020: (-0.9999, 0.9999),
        1382: (0.001, 1),
        # Slices per voxel: the viewports draw at most four (their cap,
        # kMaxSlicesPerVoxel), and the spacing divides by at least 0.001.
        1346: (0.001, 4.0),
    },
}

# Per description: the types a parameter's value had in scenes of older
# versions, which the container converts when it loads such a scene (curves
# stored as gradients, colours stored as vectors); the host reads a scene
# that holds them without refusing the value.
OLD_TYPES = {
    "Ovolume": {
        1201: ["gradient"], 1200: ["gradient"], 1041: ["gradient"],
        1202: ["vector"], 1324: ["vector"], 1203: ["vector"],
    },
}

ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`([A-Z0-9_]+)`\s*\|\s*([^|]+?)\s*\|")
RESERVED = re.compile(r"(\d+)\s+`([A-Z0-9_]+)`\s+\(([^,()]+),")


def desc_type(kind):
    for pattern, name in TYPES:
        if pattern.search(kind.strip()):
            return name
    raise SystemExit("unknown parameter type: %r" % kind)


def section(lines, heading):
    """The lines under the first heading that contains `heading`, up to the
    next heading of the same or a higher level."""
    start = None
    level = 0
    for i, line in enumerate(lines):
        m = re.match(r"^(#+)\s+(.*)$", line)
        if not m:
            continue
        if start is None and heading in m.group(2):
            start, level = i + 1, len(m.group(1))
        elif start is not None and len(m.group(1)) <= level:
            return lines[start:i]
    if start is None:
        raise SystemExit("heading not found: %r" % heading)
    return lines[start:]


def parse(lines, single_group, extras=()):
    groups = []  # [(title, [(id, ident, type)])]
    current = None
    for line in lines:
        stripped = line.strip()
        m = ROW.match(stripped)
        if m:
            if current is None:
                current = (single_group or "Parameters", [])
                groups.append(current)
            current[1].append((int(m.group(1)), m.group(2), desc_type(m.group(3)), m.group(3)))
            continue
        if stripped.startswith("Stored without a reader:"):
            rows = [(int(i), ident, desc_type(kind), kind) for i, ident, kind in RESERVED.findall(stripped)]
            groups.append(("Stored without a reader", rows))
            current = None
            continue
        if not single_group and stripped.endswith(":") and not stripped.startswith("|") \
                and len(stripped) < 60 and not stripped.startswith("-"):
            current = (stripped[:-1], [])
            groups.append(current)
    for pid, ident, kind, title in extras:
        target = [g for g in groups if g[0] == title]
        if not target:
            raise SystemExit("no group %r for extra id %d" % (title, pid))
        target[0][1].append((pid, ident, kind, kind))
    groups = [g for g in groups if g[1]]
    seen = {}
    for title, rows in groups:
        for pid, ident, _, _ in rows:
            if pid in seen:
                raise SystemExit("id %d listed twice (%s, %s)" % (pid, seen[pid], ident))
            seen[pid] = ident
    return groups


def choices_of(name, pid, table_kind):
    if re.search(r"channel choice", table_kind, re.I):
        return CHANNEL_CHOICES + EXTRA_CHANNEL_CHOICES.get(name, {}).get(pid, [])
    return CHOICES.get(name, {}).get(pid)


def write_json(path, name, groups, first_group):
    params = []
    for k, (title, rows) in enumerate(groups):
        gid = first_group + k
        params.append({"id": gid, "type": "group", "name": title})
        for pid, ident, kind, table_kind in rows:
            entry = {"id": pid, "type": kind, "name": ident, "group": gid}
            low, high = RANGES.get(name, {}).get(pid, (None, None))
            if low is not None:
                entry["min"] = low
            if high is not None:
                entry["max"] = high
            cycle = choices_of(name, pid, table_kind)
            if cycle:
                entry["cycle"] = [[value, label] for value, label in cycle]
            old = OLD_TYPES.get(name, {}).get(pid)
            if old:
                entry["old_types"] = old
            params.append(entry)
    text = json.dumps({"name": name, "params": params}, indent=None)
    # One entry per line keeps diffs readable.
    text = text.replace('"params": [{', '"params": [\n  {').replace("}, {", "},\n  {")
    with open(path, "w") as f:
        f.write(text[:-2] + "\n]}\n")


def write_header(path, name, groups):
    with open(path, "w") as f:
        f.write("#pragma once\n")
        f.write("// Parameter ids of the %s description (generated by scripts/gen_descriptions.py;\n" % name)
        f.write("// regenerate it instead of editing it).\n\n")
        f.write("enum %s_ids : int {\n" % name)
        for title, rows in groups:
            f.write("    // %s\n" % title)
            for pid, ident, _, _ in rows:
                f.write("    %s = %d,\n" % (ident, pid))
        f.write("};\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tables")
    ap.add_argument("--heading", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--first-group", type=int, default=1500)
    ap.add_argument("--single-group", default=None)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res",
                                                  "description"))
    args = ap.parse_args()
    with open(args.tables) as f:
        lines = f.read().splitlines()
    groups = parse(section(lines, args.heading), args.single_group, EXTRAS.get(args.name, ()))
    ids = [pid for _, rows in groups for pid, _, _, _ in rows]
    for table in (CHOICES, RANGES, OLD_TYPES):
        unknown = set(table.get(args.name, {})) - set(ids)
        if unknown:
            raise SystemExit("choices or ranges for ids the tables do not list: %s" % sorted(unknown))
    if any(args.first_group <= pid < args.first_group + len(groups) for pid in ids):
        raise SystemExit("group ids overlap parameter ids")
    os.makedirs(args.out, exist_ok=True)
    write_json(os.path.join(args.out, args.name + ".json"), args.name, groups, args.first_group)
    write_header(os.path.join(args.out, args.name + ".h"), args.name, groups)
    print("%s: %d parameters in %d groups" % (args.name, len(ids), len(groups)), file=sys.stderr)


if __name__ == "__main__":
    main()
