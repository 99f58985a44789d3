"""Signs documents with the development key "k1" the way the account
service does: ECDSA P-256 over SHA-256 of the exact payload bytes, the
signature as raw r||s, both in URL-safe base64 without padding. Tests only."""
import base64
import json
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

KEY_PATH = Path(__file__).resolve().parent / "k1.test-only.pem"


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def load_key(path=KEY_PATH):
    return serialization.load_pem_private_key(Path(path).read_bytes(), password=None)


def sign_payload(payload: bytes, key=None) -> bytes:
    """The raw 64-byte r||s signature of payload."""
    der = (key or load_key()).sign(payload, ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def envelope(doc, kid: str = "k1", key=None) -> dict:
    """An envelope for doc (a dict, encoded compactly, or exact bytes)."""
    payload = doc if isinstance(doc, (bytes, bytearray)) else json.dumps(doc, separators=(",", ":")).encode()
    return {"payload": _b64(payload), "sig": _b64(sign_payload(bytes(payload), key)), "kid": kid}
