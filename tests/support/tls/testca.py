#!/usr/bin/python3
"""Throwaway certificate authorities and server certificates for tests.

From Python:

    from testca import Authority, spki_pin
    ca = Authority.root("Test Root")
    leaf = ca.issue(names=["doh.test"], ips=["127.0.0.1"])
    leaf.write(tmp / "server.pem", tmp / "server.key")   # chain + key
    ca.write(tmp / "ca.pem")

From a shell or a C++ test (prints the kit's JSON description):

    testca.py kit OUTDIR [--name doh.test ...] [--ip 127.0.0.1 ...]

The kit holds two unrelated roots (A and B), an intermediate under A, a
server certificate under that intermediate, one straight under B, one under
the intermediate for another name, and the SPKI pins of all of them.
Keys are P-256, so a kit takes a few milliseconds.
"""
import argparse
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def spki_pin(cert: x509.Certificate) -> str:
    """Standard base64 of the SHA-256 of the DER SubjectPublicKeyInfo."""
    der = cert.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def _name(cn: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _window(days: int):
    now = datetime.datetime.now(datetime.timezone.utc)
    return now - datetime.timedelta(days=1), now + datetime.timedelta(days=days)


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Leaf:
    """A server certificate, its key and the intermediates to send with it."""

    def __init__(self, cert, key, chain):
        self.cert, self.key, self.chain = cert, key, chain

    @property
    def pin(self) -> str:
        return spki_pin(self.cert)

    def write(self, cert_path, key_path):
        """Writes the leaf followed by its intermediates, and the key (0644
        so servers that drop privileges can still read it)."""
        Path(cert_path).write_bytes(b"".join(_pem(c) for c in [self.cert, *self.chain]))
        Path(key_path).write_bytes(_key_pem(self.key))
        os.chmod(key_path, 0o644)


class Authority:
    """A certificate authority: a root, or an intermediate under another."""

    def __init__(self, cert, key, chain):
        self.cert, self.key, self.chain = cert, key, chain  # chain: intermediates up to the root

    @classmethod
    def root(cls, cn: str, days: int = 30) -> "Authority":
        key = ec.generate_private_key(ec.SECP256R1())
        nb, na = _window(days)
        ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
        cert = (x509.CertificateBuilder()
                .subject_name(_name(cn)).issuer_name(_name(cn))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(nb).not_valid_after(na)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(_ca_usage(), critical=True)
                .add_extension(ski, critical=False)
                .sign(key, hashes.SHA256()))
        return cls(cert, key, [])

    @property
    def pin(self) -> str:
        return spki_pin(self.cert)

    def _builder(self, subject: x509.Name, public_key, days: int):
        nb, na = _window(days)
        return (x509.CertificateBuilder()
                .subject_name(subject).issuer_name(self.cert.subject)
                .public_key(public_key).serial_number(x509.random_serial_number())
                .not_valid_before(nb).not_valid_after(na)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                    self.key.public_key()), critical=False))

    def intermediate(self, cn: str, days: int = 30) -> "Authority":
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (self._builder(_name(cn), key.public_key(), days)
                .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                .add_extension(_ca_usage(), critical=True)
                .sign(self.key, hashes.SHA256()))
        return Authority(cert, key, [cert, *self.chain])

    def issue(self, names=(), ips=(), days: int = 30) -> Leaf:
        key = ec.generate_private_key(ec.SECP256R1())
        sans = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        cn = names[0] if names else (ips[0] if ips else "server")
        cert = (self._builder(_name(cn), key.public_key(), days)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .sign(self.key, hashes.SHA256()))
        # The root stays out of what a server sends.
        return Leaf(cert, key, [c for c in self.chain if c.issuer != c.subject])

    def write(self, path):
        """Writes this authority's own certificate (a root to trust)."""
        Path(path).write_bytes(_pem(self.cert))


def _ca_usage():
    return x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                         crl_sign=True, encipher_only=False, decipher_only=False)


def make_kit(out_dir, names=("doh.test",), ips=("127.0.0.1",)) -> dict:
    """Writes the kit described in the module text into out_dir and returns
    its description (also written as kit.json)."""
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    ca_a = Authority.root("Vigrel Test Root A")
    int_a = ca_a.intermediate("Vigrel Test Intermediate A")
    ca_b = Authority.root("Vigrel Test Root B")
    server_a = int_a.issue(names, ips)
    server_b = ca_b.issue(names, ips)
    other_a = int_a.issue(["other.invalid"])

    ca_a.write(out / "ca-a.pem")
    ca_b.write(out / "ca-b.pem")
    int_a.write(out / "int-a.pem")
    (out / "roots.pem").write_bytes(_pem(ca_a.cert) + _pem(ca_b.cert))
    server_a.write(out / "server-a.pem", out / "server-a.key")
    server_b.write(out / "server-b.pem", out / "server-b.key")
    other_a.write(out / "other-a.pem", out / "other-a.key")
    # The leaf alone, for chains assembled by hand.
    (out / "leaf-a.pem").write_bytes(_pem(server_a.cert))
    (out / "leaf-b.pem").write_bytes(_pem(server_b.cert))

    kit = {
        "dir": str(out.resolve()),
        "names": list(names),
        "ips": list(ips),
        "pins": {"ca-a": ca_a.pin, "int-a": int_a.pin, "server-a": server_a.pin,
                 "ca-b": ca_b.pin, "server-b": server_b.pin},
    }
    (out / "kit.json").write_text(json.dumps(kit, indent=2))
    return kit


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("kit", help="write a test CA kit into a directory")
    k.add_argument("out")
    k.add_argument("--name", action="append", help="DNS name for the server certificates")
    k.add_argument("--ip", action="append", help="IP address for the server certificates")
    args = ap.parse_args(argv)
    kit = make_kit(args.out, tuple(args.name or ["doh.test"]), tuple(args.ip or ["127.0.0.1"]))
    json.dump(kit, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
