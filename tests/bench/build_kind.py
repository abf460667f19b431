"""What kind of build the benchmark tests run against."""
import os
import re


def sanitized(build):
    """Whether the build folder is a sanitizer build (its programs run
    several times slower, and valgrind cannot run them)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return any(re.match(r"ZN_SANITIZE:\w+=\S", line) for line in f)
    except OSError:
        return False
