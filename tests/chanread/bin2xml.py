# Turns a binary channel file into its XML form, written from the record
# layout and the element tables alone (an oracle independent of the reader).
import struct, sys

ANALOG = [("Enable", "bit", 0), ("Tag", "tag"), ("Description", "desc"), ("Type", "type"),
          ("ErrorAlarmEnable", "bit", 13), ("ErrorAlarmDriveCommon", "bit", 14), ("ErrorAlarmPriority", "B", 165),
          ("ErrorAlarmDelay", "H", 166), ("EventEnable", "bit", 1), ("LowEventLimit", "f", 48),
          ("HighEventLimit", "f", 44), ("Units", "units"), ("MinimumUnits", "f", 172), ("MaximumUnits", "f", 168),
          ("ReferenceEnable", "bit", 9), ("SigChangeEnable", "bit", 8), ("SigChangeValue", "f", 68),
          ("ScalingEnable", "bit", 10), ("Gain", "f", 36), ("Offset", "f", 40), ("LowAlarmEnable", "bit", 5),
          ("LowAlarmDriveCommon", "bit", 7), ("LowAlarmLimit", "f", 60), ("LowWarningEnable", "bit", 12),
          ("LowWarningLimit", "f", 180), ("LowAlarmDeadbandEnable", "bit", 6), ("LowAlarmDeadband", "f", 64),
          ("LowAlarmPriority", "B", 73), ("LowAlarmDelay", "H", 186), ("LowAlarmText", "text", 106),
          ("HighAlarmEnable", "bit", 2), ("HighAlarmDriveCommon", "bit", 4), ("HighAlarmLimit", "f", 52),
          ("HighWarningEnable", "bit", 11), ("HighWarningLimit", "f", 176), ("HighAlarmDeadbandEnable", "bit", 3),
          ("HighAlarmDeadband", "f", 56), ("HighAlarmPriority", "B", 72), ("HighAlarmDelay", "H", 184),
          ("HighAlarmText", "text", 74), ("Analogue", "hex", 188, 16)]
DIGITAL = [("Enable", "bit", 0), ("Tag", "tag"), ("Description", "desc"), ("Type", "type"),
           ("ErrorAlarmEnable", "bit", 6), ("ErrorAlarmDriveCommon", "bit", 7), ("ErrorAlarmPriority", "B", 186),
           ("ErrorAlarmDelay", "H", 188), ("EventEnable", "bit", 2), ("EventState", "lowhigh", 4),
           ("LowStateText", "text", 64), ("HighStateText", "text", 32), ("AlarmEnable", "bit", 3),
           ("AlarmState", "lowhigh", 5), ("AlarmDriveCommon", "bit", 1), ("AlarmPriority", "B", 96),
           ("AlarmDelay", "H", 190), ("AlarmText", "text", 97), ("Digital", "hex", 192, 24)]
TYPES = ["AI", "DI", "AO", "DO", "CI"]

def cut(b):
    return b.split(b"\0")[0].decode("latin-1")

def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

data = open(sys.argv[1], "rb").read()[8:]
out = ['<?xml version="1.0" encoding="ISO-8859-1"?>', "<Channels>"]
for i in range(len(data) // 216):
    r = data[216 * i:216 * (i + 1)]
    flags = struct.unpack_from("<I", r, 28)[0]
    table = DIGITAL if r[24] & 1 else ANALOG
    out.append('<Channel id="%d">' % (i + 1))
    for f in table:
        name, kind = f[0], f[1]
        if kind == "bit":
            v = "On" if flags >> f[2] & 1 else "Off"
        elif kind == "lowhigh":
            v = "High" if flags >> f[2] & 1 else "Low"
        elif kind == "tag":
            v = cut(r[0:8] + r[138:142] + r[158:161])
        elif kind == "desc":
            v = cut(r[8:24] + r[142:158])
        elif kind == "units":
            v = cut(r[32:36] + r[161:165])
        elif kind == "type":
            v = TYPES[r[24]]
        elif kind in ("B", "H"):
            v = str(struct.unpack_from("<" + kind, r, f[2])[0])
        elif kind == "f":
            v = repr(struct.unpack_from("<f", r, f[2])[0])
        elif kind == "text":
            v = cut(r[f[2]:f[2] + 32])
        else:
            v = r[f[2]:f[2] + f[3]].hex()
        out.append("<%s>%s</%s>" % (name, esc(v), name))
    out.append("</Channel>")
out.append("</Channels>")
open(sys.argv[2], "wb").write("\n".join(out).encode("latin-1"))
