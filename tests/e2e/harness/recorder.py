"""Stands in for the default browser, mail and telephony programs: records what it was given."""
import json
import os
import sys
import time

log = sys.argv[1]
with open(log, "a") as f:
    f.write(json.dumps({"args": sys.argv[2:], "time": time.time(), "pid": os.getpid()}) + "\n")
