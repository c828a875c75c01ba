"""One changed byte in one packet, without an error flag, in the copies of one
carousel pass of a generated recording: the error a receiver's correction can
let through, which only a comparison of copies can show.

  bit_errors.py probe MANIFEST PASS
      prints the generator's arguments that scramble a few data packets of
      pass PASS (from 0), to be added to the recording's own for a probe
      recording: scrambling moves no packet, so the probe's manifest tells
      where each of them lies in the file and in the record stream
  bit_errors.py flip PROBE_MANIFEST RECORDING PASS
      changes one byte inside the body of every other file's copy in pass
      PASS, in the packet's last byte (always payload); prints how many
"""
import json
import sys


def probe(manifest, pass_index):
    m = json.load(open(manifest))
    passes = m["passes"]
    data = m["packets"]["data_generated"]
    start = data * pass_index // passes
    end = data * (pass_index + 1) // passes
    # About 40 packets a file, however large the files are.
    step = max(7, (end - start) // (40 * len(m["files"])))
    print("--scramble @%s" % ",".join(str(p) for p in range(start + 5, end - 5, step)))


def flip(probe_manifest, recording, pass_index):
    m = json.load(open(probe_manifest))
    bodies = [(r["file"], r["stream_offset"] + r["size"] - r["body_size"],
               r["stream_offset"] + r["size"])
              for r in m["records"] if r["pass"] == pass_index and r["file"] % 2 == 0]
    at = {}
    for f in m["faults"]:
        if f["type"] != "scramble":
            continue
        last = f["stream_offset"] + f["stream_bytes"] - 1
        for file, start, end in bodies:
            # Away from the body's ends, so that no record boundary is near.
            if file not in at and start + 4096 <= last < end - 4096:
                at[file] = f["sync_offset"] + 187
    with open(recording, "r+b") as rec:
        for offset in at.values():
            rec.seek(offset)
            byte = rec.read(1)[0]
            rec.seek(offset)
            rec.write(bytes([byte ^ 0x10]))
    print(len(at))
    return 0 if at else 1


if __name__ == "__main__":
    if sys.argv[1] == "probe":
        probe(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(flip(sys.argv[2], sys.argv[3], int(sys.argv[4])))
