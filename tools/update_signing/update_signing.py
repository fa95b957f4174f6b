"""Signs files of the local build's update channel with the test key of this folder.

The format is the client's (src/platform/signature.h): ECDSA P-256 over SHA-256 of the exact
bytes, the signature as raw r || s (64 bytes), written as standard base64 text. The private key
here is test material for the service emulator and the offline demo; it never goes into the
product. `python3 update_signing.py FILE [KEY.pem]` prints the signature of FILE (by another key, for tests
of a wrong signature, when KEY.pem is given).
"""

import base64
import os
import subprocess
import sys

KEY_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "local_test_key.pem")


def _der_integers(der):
    """r and s of a DER "SEQUENCE { INTEGER r, INTEGER s }" as OpenSSL writes it."""
    if len(der) < 8 or der[0] != 0x30:
        raise ValueError("not a DER ECDSA signature")
    pos = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    values = []
    for _ in range(2):
        if der[pos] != 0x02:
            raise ValueError("not a DER integer")
        length = der[pos + 1]
        values.append(int.from_bytes(der[pos + 2:pos + 2 + length], "big"))
        pos += 2 + length
    return values


def sign_bytes(data, key_file=KEY_FILE):
    """The base64 text of the raw signature of `data`."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file], input=data,
                         stdout=subprocess.PIPE, check=True).stdout
    r, s = _der_integers(der)
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode("ascii")


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        print(sign_bytes(f.read(), *sys.argv[2:3]))
